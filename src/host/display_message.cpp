// Incoming and echoed messages written into their IM or chat conversation.
#include <purple.h>

#include "host/host_kind.h"
#include "host/record_handlers.h"
#include "session/lark_options.h"

namespace {

PurpleMessageFlags With(PurpleMessageFlags flags, int more) { return static_cast<PurpleMessageFlags>(flags | more); }

// The id is a text from the network; the message text is already markup and stays as it is.
char* WithMessageId(const char* text, const char* message_id) {
  char* escaped_id = g_markup_escape_text(message_id, -1);
  char* line = g_strdup_printf("%s <span lang=\"id\">%s</span>", text, escaped_id);
  g_free(escaped_id);
  return line;
}

}  // namespace

void lark_display_text_message(PurpleAccount* account, const char* sender, const char* remote, const char* text,
                               time_t timestamp, gboolean is_group, gboolean is_outgoing, const char* display_name,
                               PurpleMessageFlags flags, const char* message_id) {
  g_return_if_fail(account != NULL);
  PurpleConnection* gc = purple_account_get_connection(account);
  if (gc == nullptr || remote == nullptr) {
    purple_debug_warning("kestrel", "Cannot display a message without connection or conversation.\n");
    return;
  }
  if (text == nullptr) text = "";

  // A notice (a failed send, a hint) is about the conversation, not from its peer: it never adds a buddy.
  const bool notice = (flags & PURPLE_MESSAGE_SYSTEM) != 0;
  if (notice) {
    if (sender == nullptr) sender = "system";
    if (purple_account_get_bool(account, LARK_BRIDGE_COMPATIBILITY_OPTION, FALSE)) {
      flags = static_cast<PurpleMessageFlags>(flags & ~PURPLE_MESSAGE_SYSTEM);  // bridges relay it like any line
    } else {
      flags = With(flags, PURPLE_MESSAGE_NO_LOG);
    }
  }

  // BitlBee relays a notice in a query as the contact's own words, and with "bridge-compatibility" no flag marks it:
  // there the text itself says that it is the system's.
  char* marked = notice && lark_host_is_bitlbee() ? g_strconcat(kBitlBeeNoticePrefix, text, nullptr) : nullptr;
  if (marked != nullptr) text = marked;
  char* host_text = lark_markup_for_host(text);
  g_free(marked);
  text = host_text;
  char* line = nullptr;
  if (message_id != nullptr && purple_account_get_bool(account, LARK_DISPLAY_MESSAGE_ID_OPTION, FALSE)) {
    line = WithMessageId(text, message_id);
    text = line;
  }

  if (sender != nullptr && g_strcmp0(sender, purple_account_get_username(account)) == 0) {
    // Without the outgoing mark the user wrote it on another device.
    flags = With(flags, is_outgoing ? PURPLE_MESSAGE_SEND : PURPLE_MESSAGE_SEND | PURPLE_MESSAGE_REMOTE_SEND);
  } else {
    flags = With(flags, PURPLE_MESSAGE_RECV);
  }

  if (is_group) {
    if (sender == nullptr) sender = "";  // libpurple compares the author with the own nick
    lark_enter_group_chat(gc, remote, nullptr);
    serv_got_chat_in(gc, lark_chat_id(remote), sender, flags, text, timestamp);
  } else if ((flags & PURPLE_MESSAGE_SEND) != 0) {
    PurpleConversation* conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, remote, account);
    if (conv == nullptr) conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account, remote);
    purple_conv_im_write(purple_conversation_get_im_data(conv), remote, text, flags, timestamp);
  } else {
    if (!notice && purple_account_get_bool(account, LARK_UPDATE_BUDDY_ON_MESSAGE_OPTION, TRUE)) {
      lark_ensure_buddy_in_blist(account, remote, display_name);
    }
    serv_got_im(gc, remote, text, flags, timestamp);
  }
  g_free(line);
  g_free(host_text);
}
