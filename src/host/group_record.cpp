// "group" records: one group of the group list, or, without address, the end of that list.
#include <purple.h>

#include "host/record_handlers.h"
#include "session/lark_options.h"

void lark_handle_group(PurpleConnection* gc, lark_message* message) {
  if (gc == nullptr) return;
  const char* jid = message->remoteJid;
  if (jid == nullptr) {
    lark_roomlist_finish(gc);
    return;
  }
  lark_roomlist_add_room(gc, jid, message->name);
  PurpleAccount* account = purple_connection_get_account(gc);
  if (purple_account_get_bool(account, LARK_REQUEST_CONTACTS_AFTER_LOGIN_OPTION, TRUE)) {
    lark_ensure_group_chat_in_blist(account, jid, message->name);
  }
  PurpleConversation* conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, jid, account);
  if (conv != nullptr) {
    lark_chat_set_participants(purple_conversation_get_chat_data(conv), message->participants);
    // The title is plain text to the host, so the subject needs no escaping here.
    if (message->name != nullptr && *message->name != '\0') purple_conversation_set_title(conv, message->name);
  }
  if (purple_account_get_bool(account, LARK_AUTO_JOIN_CHAT_OPTION, FALSE)) {
    lark_enter_group_chat(gc, jid, message->participants);
  }
}
