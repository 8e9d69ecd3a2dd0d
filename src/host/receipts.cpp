#include "host/receipts.h"

#include "session/lark_session.h"

namespace {

bool hook_connected = false;

void OnConversationUpdated(PurpleConversation* conv, PurpleConvUpdateType type, gpointer) {
  if (type != PURPLE_CONV_UPDATE_UNSEEN) return;
  int unseen = GPOINTER_TO_INT(purple_conversation_get_data(conv, "unseen-count"));
  int previous = GPOINTER_TO_INT(purple_conversation_get_data(conv, "previous-unseen-count"));
  if (unseen == 0 && previous > 0) {
    lark_session_mark_read_conversation(purple_conversation_get_account(conv), purple_conversation_get_name(conv));
  }
  purple_conversation_set_data(conv, "previous-unseen-count", GINT_TO_POINTER(unseen));
}

}  // namespace

void lark_receipts_init(PurplePlugin* plugin) {
  if (hook_connected) return;
  hook_connected = true;
  purple_signal_connect(purple_conversations_get_handle(), "conversation-updated", plugin,
                        PURPLE_CALLBACK(OnConversationUpdated), nullptr);
}

// The module stays resident, so a later load must connect the hook again.
void lark_receipts_reset() { hook_connected = false; }
