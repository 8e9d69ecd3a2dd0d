// Minimal record handlers: plain incoming IMs are shown, everything else is logged and left alone. The full
// conversation, buddy-list, group and attachment layer replaces this file.
#include <purple.h>

#include "host/record_handlers.h"

void lark_display_text_message(PurpleAccount* account, const char* sender, const char* remote, const char* text,
                               time_t timestamp, gboolean is_group, gboolean is_outgoing, const char*,
                               PurpleMessageFlags flags, const char*) {
  g_return_if_fail(account != nullptr);
  PurpleConnection* gc = purple_account_get_connection(account);
  if (gc == nullptr || remote == nullptr || text == nullptr || is_group || is_outgoing) {
    purple_debug_info("kestrel", "Displaying this message is not implemented yet.\n");
    return;
  }
  if ((flags & PURPLE_MESSAGE_SYSTEM) != 0) flags = static_cast<PurpleMessageFlags>(flags | PURPLE_MESSAGE_NO_LOG);
  (void)sender;
  serv_got_im(gc, remote, text, static_cast<PurpleMessageFlags>(flags | PURPLE_MESSAGE_RECV), timestamp);
}

void lark_ensure_buddy_in_blist(PurpleAccount*, const char*, const char*) {
  purple_debug_info("kestrel", "Buddy names are not handled yet.\n");
}

void lark_handle_presence(PurpleAccount*, const char*, gboolean, time_t) {
  purple_debug_info("kestrel", "Buddy presence is not handled yet.\n");
}

void lark_handle_profile_picture(PurpleConnection*, lark_message*) {
  purple_debug_info("kestrel", "Profile pictures are not handled yet.\n");
}

void lark_handle_group(PurpleConnection*, lark_message*) {
  purple_debug_info("kestrel", "Group records are not handled yet.\n");
}

void lark_handle_attachment(PurpleConnection*, lark_message*) {
  purple_debug_info("kestrel", "Attachments are not handled yet.\n");
}

PurpleRoomlist* lark_roomlist_get_list(PurpleConnection*) { return nullptr; }
