// Buddy presence from the network.
#include <purple.h>

#include "host/record_handlers.h"
#include "session/lark_options.h"

void lark_handle_presence(PurpleAccount* account, const char* who, gboolean available, time_t last_seen) {
  if (account == nullptr || who == nullptr) return;
  // These ids must match those registered in lark_status_types. There "unavailable" is an away
  // status, so with the option on an absent buddy still counts as online.
  const char* status = "available";
  if (!available) status = purple_account_get_bool(account, LARK_FAKE_ONLINE_OPTION, TRUE) ? "unavailable" : "offline";
  purple_prpl_got_user_status(account, who, status, nullptr);
  if (last_seen == 0) return;
  PurpleBuddy* buddy = purple_find_buddy(account, who);
  // Someone who is not on the buddy list has no node to keep the time in.
  if (buddy != nullptr) purple_blist_node_set_int(PURPLE_BLIST_NODE(buddy), "last_seen", static_cast<int>(last_seen));
}
