// Session entry points of the test plugin: each one is recorded with its arguments; answers are the "not connected"
// forms unless a test scripted another (SessionRecorder::SetAnswer). Loading the module registers the host services
// with the recorder.
#include <cstdlib>
#include <cstring>
#include <string>

#include "session/lark_session.h"
#include "session_recorder.h"

using kestrel::testing::SessionCall;
using kestrel::testing::SessionRecorder;

namespace {

// Keeps a null argument apart from an empty one: null is recorded as nullopt and "" as an engaged
// empty string, so a test can check which of the two the host passed. The text is copied because
// the caller's pointer need not outlive the call.
std::optional<std::string> Text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// The recorder's hook runs inside this call. Entry points below that have a scriptable answer look
// it up only afterwards, so a hook can still set the answer for the very call it is watching.
void Record(const char* entry, PurpleAccount* account, std::vector<std::optional<std::string>> texts,
            int64_t number = 0) {
  SessionRecorder::Instance().Record(SessionCall{entry, account, std::move(texts), number});
}

// The initializer runs when the module's static objects are built, so loading the module is enough
// to register the services. Only the side effect matters; nothing reads the constant. The
// designated initializers must follow the member order of HostServices.
[[maybe_unused]] const bool registered = [] {
  SessionRecorder::Instance().SetServices({
      .bridge = lark_process_message_bridge,
      .account_exists = lark_account_exists,
      .blist_get_alias = lark_blist_get_alias,
      .get_int = purple_get_int,
      .get_bool = purple_get_bool,
      .get_string = purple_get_string,
      .get_alias = purple_get_alias,
      .get_device_name = purple_get_device_name,
      .log_enabled = lark_log_enabled,
  });
  return true;
}();

}  // namespace

extern "C" {

void lark_session_login(PurpleAccount* account, const char* user_dir, const char* username, const char* credentials,
                        const char* proxy_address) {
  // Tests find the arguments by position: texts[0] is the folder, texts[1] the user name, texts[2]
  // the credentials and texts[3] the proxy.
  Record("login", account, {Text(user_dir), Text(username), Text(credentials), Text(proxy_address)});
}
void lark_session_close(PurpleAccount* account, const char* user_dir, const char* username) {
  Record("close", account, {Text(user_dir), Text(username)});
}
void lark_session_logout(PurpleAccount* account) { Record("logout", account, {}); }
void lark_session_send_typing(PurpleAccount* account, const char* who, int typing) {
  Record("send_typing", account, {Text(who)}, typing);
}
int lark_session_send_message(PurpleAccount* account, const char* who, const char* message, int is_group) {
  Record("send_message", account, {Text(who), Text(message)}, is_group);
  auto answer = SessionRecorder::Instance().AnswerFor("send_message");
  // The optional is tested, not its value, so a scripted Number(0) returns 0. An answer that
  // carries only text still falls back to -107.
  return answer && answer->number ? *answer->number : -107;
}
char* lark_session_send_file(PurpleAccount* account, const char* who, const char* path) {
  Record("send_file", account, {Text(who), Text(path)});
  // A heap copy rather than the literal, so the returned text can be released with free().
  return strdup("Not connected.");
}
// The callbacks, user data and key pointer are left unnamed because no transfer starts: neither
// callback is called and nothing is written through the key pointer.
char* lark_session_start_send_file(PurpleAccount* account, const char* who, const char* path, int is_group,
                                   lark_send_file_progress, lark_send_file_done, void*, uint64_t*) {
  Record("start_send_file", account, {Text(who), Text(path)}, is_group);
  return strdup("Not connected.");
}
void lark_session_cancel_send_file(PurpleAccount* account, uint64_t key) {
  // Keys above INT64_MAX show up negative in the recording, for example 2^64-1 as -1; casting
  // number back to uint64_t gives the original key.
  Record("cancel_send_file", account, {}, static_cast<int64_t>(key));
}
char* lark_session_download_attachment(PurpleAccount* account, const char* path, uint64_t download_handle,
                                       lark_download_progress progress, lark_download_done done, void* user_data) {
  Record("download_attachment", account, {Text(path)}, static_cast<int64_t>(download_handle));
  // DownloadRequest::path is a std::string and must not be built from null, so this call ends
  // here: it stays recorded but adds nothing to Downloads().
  if (path == nullptr) return nullptr;
  auto answer = SessionRecorder::Instance().AnswerFor("download_attachment");
  // A scripted text refuses the download, so no request is stored and its callbacks can't be
  // reached through Downloads().
  if (answer && answer->text) return strdup(answer->text->c_str());
  // Nothing is fetched and no callback runs here. The request keeps the raw callbacks and
  // user_data until the test calls Progress or Done on it.
  SessionRecorder::Instance().AddDownload({account, path, download_handle, progress, done, user_data});
  return nullptr;
}
void lark_session_cancel_download(PurpleAccount* account, uint64_t download_handle) {
  Record("cancel_download", account, {}, static_cast<int64_t>(download_handle));
}
void lark_session_delete_handle(uint64_t download_handle) {
  // This entry point receives no account, so the call is recorded with a null one and must be
  // matched by its handle.
  Record("delete_handle", nullptr, {}, static_cast<int64_t>(download_handle));
}
void lark_session_mark_read_conversation(PurpleAccount* account, const char* who) {
  Record("mark_read_conversation", account, {Text(who)});
}
void lark_session_message_shown(PurpleAccount* account, const char* message_id) {
  Record("message_shown", account, {Text(message_id)});
}
void lark_session_send_presence(PurpleAccount* account, const char* presence_id) {
  Record("send_presence", account, {Text(presence_id)});
}
void lark_session_subscribe_presence(PurpleAccount* account, const char* who) {
  Record("subscribe_presence", account, {Text(who)});
}
char** lark_session_query_group_participants(PurpleAccount* account, const char* group) {
  Record("query_group_participants", account, {Text(group)});
  auto answer = SessionRecorder::Instance().AnswerFor("query_group_participants");
  if (!answer || !answer->texts) return nullptr;
  // The extra zeroed slot is the terminator: two names give three slots with array[2] null. A
  // scripted empty list therefore returns a non-null array holding just the terminator, unlike the
  // null returned when no list is scripted.
  auto** array = static_cast<char**>(calloc(answer->texts->size() + 1, sizeof(char*)));
  for (size_t i = 0; i < answer->texts->size(); ++i) array[i] = strdup((*answer->texts)[i].c_str());
  return array;
}
void lark_session_query_groups(PurpleAccount* account) { Record("query_groups", account, {}); }
void lark_session_get_contacts(PurpleAccount* account, int full_refresh) {
  Record("get_contacts", account, {}, full_refresh);
}
void lark_session_request_profile_picture(PurpleAccount* account, const char* who, const char* picture_date,
                                          const char* picture_id) {
  Record("request_profile_picture", account, {Text(who), Text(picture_date), Text(picture_id)});
}
char* lark_session_get_display_name(PurpleAccount* account, const char* who) {
  Record("get_display_name", account, {Text(who)});
  auto answer = SessionRecorder::Instance().AnswerFor("get_display_name");
  return answer && answer->text ? strdup(answer->text->c_str()) : nullptr;
}
// The scripted texts are the names the contact holds. Matching is exact: with Texts({"Ann",
// "Bob"}), "Bob" gives 1 while "bob" or a null name gives 0.
int lark_session_contact_has_name(PurpleAccount* account, const char* who, const char* name) {
  Record("contact_has_name", account, {Text(who), Text(name)});
  auto answer = SessionRecorder::Instance().AnswerFor("contact_has_name");
  if (!answer || !answer->texts) return 0;
  for (const std::string& held : *answer->texts) {
    if (name != nullptr && held == name) return 1;
  }
  return 0;
}
char* lark_session_url_from_local_path(const char* path) {
  Record("url_from_local_path", nullptr, {Text(path)});
  return strdup(("file://" + std::string(path != nullptr ? path : "")).c_str());
}

}  // extern "C"
