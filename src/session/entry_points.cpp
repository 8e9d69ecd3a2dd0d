// The exported entry points the host layer calls on its main loop. Nothing thrown inside gets past them.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "base/format.h"
#include "base/task_group.h"
#include "protocol/receive/receiver.h"
#include "session/contacts.h"
#include "session/download_handles.h"
#include "session/handle_attachment.h"
#include "session/group_queries.h"
#include "session/handler_registry.h"
#include "session/lark_session.h"
#include "session/local_url.h"
#include "session/login.h"
#include "session/mark_read.h"
#include "session/parse_jid.h"
#include "session/presence_events.h"
#include "session/profile_picture_downloader.h"
#include "session/purple_logger.h"
#include "session/record_senders.h"
#include "session/send_message.h"

namespace kestrel::session {
namespace {

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

LoggerPtr EntryLog() {
  static const LoggerPtr log = std::make_shared<purpleLogger>(nullptr, "Handler");
  return log;
}

// False when fn threw; the exception is logged. Nothing the guard itself allocates gets past it either.
template <class F>
bool Guarded(const char* what, F&& fn) noexcept {
  try {
    return RunGuarded(EntryLog(), what, std::forward<F>(fn));
  } catch (...) {
    return false;
  }
}

char* NotConnected() { return CopyText("Not connected."); }

// Progress goes to the host at most once per this many bytes: each report costs it a main-loop dispatch.
constexpr uint64_t kProgressStep = 256 * 1024;

void start_download(Handler& h, std::string path, uint64_t handle, std::shared_ptr<const media::Downloadable> msg,
                    lark_download_progress progress, lark_download_done done, void* user_data, char*& result) {
  // Whatever happens in the job, done is called once: a throw inside is caught and reported by the guard.
  struct Once {
    lark_download_done done = nullptr;
    void* user_data = nullptr;
    bool called = false;
    void Call(char* error) {
      if (called) return free(error);
      called = true;
      done(user_data, error);
    }
    ~Once() { Call(CopyText("Failed to download attachment due to an internal error")); }
  };
  auto once = std::make_shared<Once>();
  once->done = done;
  once->user_data = user_data;
  auto job = [path = std::move(path), msg = std::move(msg), progress, user_data, once](Handler& self,
                                                                                        const Context& ctx) {
    uint64_t reported = 0;
    media::DownloadProgress step;
    if (progress != nullptr) {
      step = [&](uint64_t bytes) {
        if (bytes < reported + kProgressStep) return;
        reported = bytes;
        progress(user_data, bytes);
      };
    }
    Status st = download_attachment(self, ctx, path, *msg, step);
    once->Call(st ? nullptr : CopyText(Sprintf("Failed to download attachment due to %v", st.error())));
  };
  if (!h.mediaLane.Submit(h, handle, "download attachment", std::move(job))) {
    once->called = true;
    result = CopyText(h.closing() ? "Not connected."
                                  : "Failed to download attachment due to too many downloads waiting");
  }
}

// Characters a file URL keeps as they are; everything else is percent-encoded.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/' || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=' ||
         c == ':' || c == '@';
}

}  // namespace

std::string url_from_local_path(std::string_view path) {
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string url = "file://";
  if (!slashed.empty() && slashed.front() != '/') url += '/';
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : slashed) {
    if (Unreserved(c)) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return url;
}

}  // namespace kestrel::session

using kestrel::session::HandlerPtr;
using kestrel::session::HandlerRegistry;
using kestrel::session::purple_error;

extern "C" {

void lark_session_login(PurpleAccount* account, const char* user_dir, const char* username, const char* credentials,
                        const char* proxy_address) {
  bool ok = kestrel::session::Guarded("login", [&] {
    kestrel::session::LoginRequest request{account, kestrel::session::Text(user_dir), kestrel::session::Text(username),
                                           kestrel::session::Text(credentials), kestrel::session::Text(proxy_address)};
    kestrel::session::login(request);
  });
  if (!ok) {
    kestrel::session::Guarded("login failure",
                              [&] { purple_error(account, "Login failed due to an internal error.", true); });
  }
}

void lark_session_close(PurpleAccount* account, const char*, const char*) {
  kestrel::session::Guarded("close", [&] { kestrel::session::close_handler(account); });
  // A transfer still offered cannot download any more; its handle must not outlive the account.
  kestrel::session::Guarded("close", [&] { kestrel::session::DownloadHandles::Get().ReleaseAccount(account); });
}

void lark_session_logout(PurpleAccount* account) {
  kestrel::session::Guarded("logout", [&] {
    auto h = HandlerRegistry::Get().Find(account);
    if (!h) return;
    const bool queued =
        h->Enqueue("logout", kestrel::session::kLogoutTimeout,
                   [](const HandlerPtr& self, const kestrel::Context& ctx) { kestrel::session::logout(*self, ctx); });
    if (!queued && !h->closing()) {
      purple_error(account, "Logout failed: too many requests are waiting; please try again.", true);
    }
  });
}

void lark_session_send_typing(PurpleAccount* account, const char* who, int typing) {
  kestrel::session::Guarded("send typing", [&] {
    if (auto h = HandlerRegistry::Get().Find(account)) {
      h->Enqueue("send typing", kestrel::session::kPresenceRequestTimeout,
                 [who = kestrel::session::Text(who), typing](const HandlerPtr& self, const kestrel::Context& ctx) {
                   kestrel::session::send_typing(*self, ctx, who, typing != 0);
                 });
    }
  });
}

int lark_session_send_message(PurpleAccount* account, const char* who, const char* message, int is_group) {
  int result = -107;
  kestrel::session::Guarded("send message", [&] {
    auto h = HandlerRegistry::Get().Find(account);
    if (!h) return;
    result = -1;  // when what follows throws
    result = kestrel::session::start_send_message(*h, kestrel::session::Text(who), kestrel::session::Text(message),
                                                  is_group != 0);
  });
  return result;
}

char* lark_session_download_attachment(PurpleAccount* account, const char* path, uint64_t download_handle,
                                       lark_download_progress progress, lark_download_done done, void* user_data) {
  char* result = nullptr;
  const bool ok = kestrel::session::Guarded("download attachment", [&] {
    auto h = HandlerRegistry::Get().Find(account);
    if (!h) {
      result = kestrel::session::NotConnected();
      return;
    }
    if (path == nullptr) return;
    auto entry = kestrel::session::DownloadHandles::Get().Find(download_handle);
    if (!entry || entry->account != account) {
      result = kestrel::session::CopyText("Failed to download attachment due to unknown download handle");
      return;
    }
    kestrel::session::start_download(*h, kestrel::session::Text(path), download_handle, entry->media, progress, done,
                                      user_data, result);
  });
  if (!ok && result == nullptr) result = kestrel::session::CopyText("Failed to download attachment due to an internal error");
  return result;
}

void lark_session_cancel_download(PurpleAccount* account, uint64_t download_handle) {
  kestrel::session::Guarded("cancel download", [&] {
    if (auto h = HandlerRegistry::Get().Find(account)) h->mediaLane.Cancel(download_handle);
  });
}

void lark_session_delete_handle(uint64_t download_handle) {
  kestrel::session::Guarded("delete handle",
                            [&] { kestrel::session::DownloadHandles::Get().Release(download_handle); });
}

void lark_session_mark_read_conversation(PurpleAccount* account, const char* who) {
  kestrel::session::Guarded("mark read conversation", [&] {
    if (auto h = HandlerRegistry::Get().Find(account)) {
      kestrel::session::mark_read_conversation(*h, kestrel::session::Text(who));
    }
  });
}

void lark_session_message_shown(PurpleAccount* account, const char* message_id) {
  kestrel::session::Guarded("message shown", [&] {
    if (message_id == nullptr) return;
    if (auto h = HandlerRegistry::Get().Find(account)) {
      if (auto receiver = h->receiver.lock()) receiver->Shown(message_id);
    }
  });
}

void lark_session_send_presence(PurpleAccount* account, const char* presence_id) {
  kestrel::session::Guarded("send presence", [&] {
    auto h = HandlerRegistry::Get().Find(account);
    if (!h) {
      purple_error(account, "Cannot set presence: Not connected.", false);
      return;
    }
    h->Enqueue("send presence", kestrel::session::kPresenceRequestTimeout,
               [id = kestrel::session::Text(presence_id)](const HandlerPtr& self, const kestrel::Context& ctx) {
                 kestrel::session::send_presence(*self, ctx, id);
               });
  });
}

void lark_session_subscribe_presence(PurpleAccount* account, const char* who) {
  kestrel::session::Guarded("subscribe presence", [&] {
    if (auto h = HandlerRegistry::Get().Find(account)) {
      h->Enqueue("subscribe presence", kestrel::session::kPresenceRequestTimeout,
                 [who = kestrel::session::Text(who)](const HandlerPtr& self, const kestrel::Context& ctx) {
                   kestrel::session::subscribe_presence(*self, ctx, who);
                 });
    }
  });
}

char** lark_session_query_group_participants(PurpleAccount* account, const char* group) {
  char** result = nullptr;
  kestrel::session::Guarded("query group participants", [&] {
    auto h = HandlerRegistry::Get().Find(account);
    if (!h) {
      purple_error(account, "Cannot get group information: Not connected.", false);
    } else if (group == nullptr) {
      purple_error(account, "Cannot get group information without group ID.", true);
    } else {
      result = kestrel::session::query_group_participants(*h, group);
    }
  });
  return result;
}

void lark_session_query_groups(PurpleAccount* account) {
  kestrel::session::Guarded("query groups", [&] {
    auto h = HandlerRegistry::Get().Find(account);
    if (!h) {
      purple_error(account, "Cannot get list of groups: Not connected.", false);
      return;
    }
    const bool queued = h->Enqueue(
        "query groups", kestrel::session::kGroupQueryTimeout,
        [](const HandlerPtr& self, const kestrel::Context& ctx) { kestrel::session::query_groups(*self, ctx); });
    if (!queued) {
      // A room list being filled must not wait for a list that never comes.
      lark_message done{};
      done.account = account;
      done.msgtype = LARK_MESSAGE_GROUP;
      lark_process_message_bridge(done);
    }
  });
}

void lark_session_get_contacts(PurpleAccount* account, int full_refresh) {
  kestrel::session::Guarded("get contacts", [&] {
    auto h = HandlerRegistry::Get().Find(account);
    if (!h) {
      purple_error(account, "Cannot get contacts: Not connected.", false);
      return;
    }
    kestrel::session::start_get_contacts(*h, full_refresh != 0);
  });
}

void lark_session_request_profile_picture(PurpleAccount* account, const char* who, const char* picture_date,
                                          const char* picture_id) {
  kestrel::session::Guarded("request profile picture", [&] {
    auto h = HandlerRegistry::Get().Find(account);
    if (!h) return;
    auto jid = kestrel::session::parseJID(kestrel::session::Text(who));
    if (!jid) {
      purple_error(account, kestrel::Sprintf("%#v", jid.error()), true);
      return;
    }
    kestrel::session::request_profile_picture(*h, *jid, kestrel::session::Text(picture_date),
                                              kestrel::session::Text(picture_id));
  });
}

char* lark_session_get_display_name(PurpleAccount* account, const char* who) {
  char* result = nullptr;
  kestrel::session::Guarded("get display name", [&] {
    auto h = HandlerRegistry::Get().Find(account);
    if (!h) {
      purple_error(account, "Could not get contact from store for display name: Not connected.", false);
      return;
    }
    if (auto name = kestrel::session::get_display_name(*h, kestrel::session::Text(who))) {
      result = kestrel::session::CopyText(*name);
    }
  });
  return result;
}

int lark_session_contact_has_name(PurpleAccount* account, const char* who, const char* name) {
  int result = 0;
  kestrel::session::Guarded("contact has name", [&] {
    auto h = HandlerRegistry::Get().Find(account);
    if (!h) return;
    result = kestrel::session::contact_has_name(*h, kestrel::session::Text(who), kestrel::session::Text(name)) ? 1 : 0;
  });
  return result;
}

char* lark_session_url_from_local_path(const char* path) {
  char* result = nullptr;
  kestrel::session::Guarded("url from local path", [&] {
    result = kestrel::session::CopyText(kestrel::session::url_from_local_path(kestrel::session::Text(path)));
  });
  return result != nullptr ? result : kestrel::session::CopyText("");
}

}  // extern "C"
