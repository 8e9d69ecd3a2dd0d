// Stand-in for the session layer until the real one lands: every entry point exists so the plugin links and loads;
// login ends the connection with a clear fatal error and everything else answers as if no session were connected.
#include <stdlib.h>
#include <string.h>

#include "session/lark_session.h"

namespace {

char* Copy(const char* text) { return strdup(text); }

}  // namespace

extern "C" {

void lark_session_login(PurpleAccount* account, const char*, const char*, const char*, const char*) {
  lark_message message{};
  message.account = account;
  message.msgtype = LARK_MESSAGE_ERROR;
  message.subtype = 1;
  message.text = Copy("The session layer of this plugin is not built yet.");
  lark_process_message_bridge(message);
}

void lark_session_close(PurpleAccount*, const char*, const char*) {}
void lark_session_logout(PurpleAccount*) {}
void lark_session_send_typing(PurpleAccount*, const char*, int) {}
int lark_session_send_message(PurpleAccount*, const char*, const char*, int) { return -107; }
char* lark_session_send_file(PurpleAccount*, const char*, const char*) { return Copy("Not connected."); }
char* lark_session_download_attachment(PurpleAccount*, const char* path, uint64_t) {
  return path == nullptr ? nullptr : Copy("Not connected.");
}
void lark_session_delete_handle(uint64_t) {}
void lark_session_mark_read_conversation(PurpleAccount*, const char*) {}
void lark_session_send_presence(PurpleAccount*, const char*) {}
void lark_session_subscribe_presence(PurpleAccount*, const char*) {}
char** lark_session_query_group_participants(PurpleAccount*, const char*) { return nullptr; }
void lark_session_query_groups(PurpleAccount*) {}
void lark_session_get_contacts(PurpleAccount*, int) {}
void lark_session_request_profile_picture(PurpleAccount*, const char*, const char*, const char*) {}
char* lark_session_get_display_name(PurpleAccount*, const char*) { return nullptr; }
char* lark_session_url_from_local_path(const char*) { return Copy(""); }

}  // extern "C"
