/*
 * Writes a system record straight into an open chat or IM, without needing a connection. Each
 * check that fails returns false and leaves the record untouched for the caller, who releases it
 * either way.
 */
#include "host/late_notice.h"

#include <purple.h>

#include "host/host_kind.h"

namespace kestrel::host {
namespace {

// Compares pointers only: the record may outlive its account, so the pointer must be found here
// before libpurple reads through it.
bool AccountKnown(PurpleAccount* account) {
  for (GList* it = purple_accounts_get_all(); it != nullptr; it = it->next) {
    if (it->data == account) return true;
  }
  return false;
}

}  // namespace

bool ShowLateNotice(const lark_message* message) {
  if (message->msgtype != LARK_MESSAGE_SYSTEM || message->remoteJid == nullptr || message->text == nullptr) {
    return false;
  }
  if (!AccountKnown(message->account)) return false;
  const PurpleConversationType type = message->isGroup ? PURPLE_CONV_TYPE_CHAT : PURPLE_CONV_TYPE_IM;
  PurpleConversation* conv = purple_find_conversation_with_account(type, message->remoteJid, message->account);
  if (conv == nullptr) return false;
  char* text = lark_markup_for_host(message->text);
  // This path bypasses lark_process_message, which otherwise replaces a zero timestamp.
  const time_t when = message->timestamp != 0 ? static_cast<time_t>(message->timestamp) : time(nullptr);
  purple_conversation_write(conv, "system", text,
                            static_cast<PurpleMessageFlags>(PURPLE_MESSAGE_SYSTEM | PURPLE_MESSAGE_NO_LOG), when);
  g_free(text);
  return true;
}

}  // namespace kestrel::host
