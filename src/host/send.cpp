// Sending IMs and chat lines, with the "?" commands taken out first.
#include "host/send.h"

#include "host/commands.h"
#include "host/host_kind.h"
#include "session/lark_session.h"

int lark_send_im(PurpleConnection* gc, const char* who, const char* message, PurpleMessageFlags) {
  lark_command command = lark_parse_command(message);
  if (command != LARK_COMMAND_NONE) return lark_execute_command(gc, who, nullptr, command, message);
  return lark_session_send_message(purple_connection_get_account(gc), who, message, 0);
}

int lark_send_chat(PurpleConnection* gc, int id, const char* message, PurpleMessageFlags flags) {
  PurpleConversation* conv = purple_find_chat(gc, id);
  const char* jid = conv != nullptr ? static_cast<const char*>(purple_conversation_get_data(conv, "name")) : nullptr;
  if (jid == nullptr) return -6;
  PurpleConvChat* chat = purple_conversation_get_chat_data(conv);
  lark_command command = lark_parse_command(message);
  if (command != LARK_COMMAND_NONE) return lark_execute_command(gc, jid, chat, command, message);
  PurpleAccount* account = purple_connection_get_account(gc);
  int result = lark_session_send_message(account, jid, message, 1);
  // The host echoes IMs itself but not chat lines.
  if (result > 0) purple_conv_chat_write(chat, purple_account_get_username(account), message, flags, time(nullptr));
  // Pidgin and Finch report a failed chat send themselves; BitlBee drops the result, so the line would vanish.
  if (result < 0 && lark_host_is_bitlbee()) {
    char* notice = g_strconcat(kBitlBeeNoticePrefix, "Unable to send message.", nullptr);
    purple_conv_chat_write(chat, "system", notice, static_cast<PurpleMessageFlags>(PURPLE_MESSAGE_SYSTEM | PURPLE_MESSAGE_ERROR | PURPLE_MESSAGE_NO_LOG), time(nullptr));
    g_free(notice);
  }
  return result;
}
