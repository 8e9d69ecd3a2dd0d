/*
 * Passes presence both ways: the account's own to the session, and an assumed one for its buddies
 * to libpurple. EffectivePresence decides what the account shows, and both lark_set_presence and
 * the subscriptions ask it, so an override governs them alike. The functions that take a buddy and
 * an unused pointer fit lark_buddy_func, so lark_for_all_buddies can run them over the whole
 * account.
 */
#include "host/buddy_presence.h"

#include <string.h>

#include "session/lark_options.h"
#include "session/lark_session.h"

namespace {

// The presence the user wants others to see: the "?presence" override when set, else the active status.
const char* EffectivePresence(PurpleAccount* account, PurpleStatus* status) {
  const char* override_id = purple_account_get_string(account, LARK_PRESENCE_OVERRIDE_KEY, nullptr);
  if (override_id != nullptr && *override_id != '\0') return override_id;
  if (status == nullptr) status = purple_account_get_active_status(account);
  return status != nullptr ? purple_status_get_id(status) : nullptr;
}

}  // namespace

void lark_for_all_buddies(PurpleAccount* account, lark_buddy_func func, gpointer data) {
  // A null name finds every buddy of the account, one in two groups twice. The list is the
  // caller's to free, the buddies stay libpurple's.
  GSList* buddies = purple_find_buddies(account, nullptr);
  for (GSList* it = buddies; it != nullptr; it = it->next) func(static_cast<PurpleBuddy*>(it->data), data);
  g_slist_free(buddies);
}

void lark_assume_buddy_away(PurpleBuddy* buddy, gpointer) {
  g_return_if_fail(buddy != NULL);
  PurpleAccount* account = purple_buddy_get_account(buddy);
  if (!purple_account_get_bool(account, LARK_FAKE_ONLINE_OPTION, TRUE)) return;
  const char* name = purple_buddy_get_name(buddy);
  purple_prpl_got_user_status(account, name, "unavailable", nullptr);
  purple_prpl_got_user_status(account, name, "mobile", nullptr);
}

void lark_subscribe_presence_updates(PurpleBuddy* buddy, gpointer) {
  PurpleAccount* account = purple_buddy_get_account(buddy);
  const char* presence = EffectivePresence(account, nullptr);
  // With "unavailable" in force, or no presence at all, nothing is subscribed.
  if (presence != nullptr && strcmp(presence, "available") == 0) {
    lark_session_subscribe_presence(account, purple_buddy_get_name(buddy));
  }
}

void lark_set_presence(PurpleAccount* account, PurpleStatus* status) {
  lark_session_send_presence(account, EffectivePresence(account, status));
  lark_for_all_buddies(account, lark_subscribe_presence_updates, nullptr);
}

void lark_request_profile_picture(PurpleBuddy* buddy, gpointer) {
  PurpleAccount* account = purple_buddy_get_account(buddy);
  // An account that never set the option asks for no pictures.
  const char* icons = purple_account_get_string(account, LARK_ICONS_OPTION, LARK_ICONS_CHOICE_NO);
  if (icons == nullptr || strcmp(icons, LARK_ICONS_CHOICE_NO) == 0) return;
  PurpleBlistNode* node = PURPLE_BLIST_NODE(buddy);
  // Date and id are null for a buddy on whose node none was stored.
  lark_session_request_profile_picture(account, purple_buddy_get_name(buddy),
                                       purple_blist_node_get_string(node, "picture_date"),
                                       purple_blist_node_get_string(node, "picture_id"));
}
