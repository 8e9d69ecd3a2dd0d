// Buddies: the plugin's group, names from the network, and the buddy callbacks.
#include "host/buddy_list.h"

#include <string.h>
#include <time.h>

#include "host/buddy_presence.h"
#include "session/lark_session.h"

namespace {

constexpr char kGroupName[] = "Whatsapp";
// The push name last applied, which is also the name this plugin gave the buddy.
constexpr char kGivenAlias[] = "server_alias";

bool IsLid(const char* who) { return g_str_has_suffix(who, "@lid"); }

// Tooltip values come from the network and the tooltip is markup.
void AddEscapedPair(PurpleNotifyUserInfo* user_info, const char* label, const char* value) {
  char* escaped = g_markup_escape_text(value, -1);
  purple_notify_user_info_add_pair(user_info, label, escaped);
  g_free(escaped);
}

}  // namespace

PurpleGroup* lark_blist_group() {
  PurpleGroup* group = purple_find_group(kGroupName);
  if (group == nullptr) {
    group = purple_group_new(kGroupName);
    purple_blist_add_group(group, nullptr);
  }
  return group;
}

void lark_ensure_buddy_in_blist(PurpleAccount* account, const char* who, const char* display_name) {
  // A LID is no lasting address of a contact; its messages are still shown.
  if (account == nullptr || who == nullptr || IsLid(who)) return;
  PurpleBuddy* buddy = purple_find_buddy(account, who);
  if (buddy == nullptr) {
    // No local alias: the host prefers a local alias over the server alias for good, so a name given as one could
    // never follow the phone.
    buddy = purple_buddy_new(account, who, nullptr);
    purple_blist_add_buddy(buddy, nullptr, lark_blist_group(), nullptr);
    lark_subscribe_presence_updates(buddy, nullptr);
  }
  if (display_name == nullptr || *display_name == '\0') return;
  // The best name the contact store holds (the address book's before a push name) wins over the one a record
  // carries, so that a message's push name does not rename a contact from the address book back and forth.
  // Asked only while the account has its connection, and so its session.
  char* best = purple_account_get_connection(account) != nullptr ? lark_session_get_display_name(account, who) : nullptr;
  if (best != nullptr && *best != '\0') display_name = best;

  PurpleBlistNode* node = PURPLE_BLIST_NODE(buddy);
  // Older buddy lists carry the first name as a local alias; a local alias that is one of the contact's names, or
  // the name this plugin gave last, is ours and gives way. Any other is the user's own and stays.
  const char* local = purple_buddy_get_local_buddy_alias(buddy);
  if (local != nullptr && *local != '\0' &&
      (strcmp(local, display_name) == 0 || g_strcmp0(local, purple_blist_node_get_string(node, kGivenAlias)) == 0 ||
       lark_session_contact_has_name(account, who, local) != 0)) {
    purple_blist_alias_buddy(buddy, nullptr);
  }
  // The buddy-list file keeps no server alias, so it is given again after every start; only a new name is told in
  // the conversation.
  if (g_strcmp0(purple_buddy_get_server_alias(buddy), display_name) != 0) {
    PurpleConnection* gc = purple_account_get_connection(account);
    const bool renamed = g_strcmp0(purple_blist_node_get_string(node, kGivenAlias), display_name) != 0;
    if (gc != nullptr && renamed) {
      serv_got_alias(gc, who, display_name);
    } else {
      purple_blist_server_alias_buddy(buddy, display_name);
    }
  }
  purple_blist_node_set_string(node, kGivenAlias, display_name);
  g_free(best);
}

void lark_add_buddy(PurpleConnection*, PurpleBuddy* buddy, PurpleGroup*) {
  g_return_if_fail(buddy != NULL);
  lark_assume_buddy_away(buddy, nullptr);
  lark_subscribe_presence_updates(buddy, nullptr);
}

void lark_tooltip_text(PurpleBuddy* buddy, PurpleNotifyUserInfo* user_info, gboolean) {
  PurpleBlistNode* node = PURPLE_BLIST_NODE(buddy);
  int last_seen = purple_blist_node_get_int(node, "last_seen");
  if (last_seen != 0) {
    time_t seen = last_seen;
    struct tm utc;
    char text[100];
    if (gmtime_r(&seen, &utc) != nullptr && strftime(text, sizeof text, "%c", &utc) > 0) {
      purple_notify_user_info_add_pair(user_info, "Last seen", text);
    }
  }
  struct Entry {
    const char* label;
    const char* key;
  };
  static constexpr Entry kEntries[] = {
      {"Picture ID", "picture_id"}, {"Picture date", "picture_date"}, {"Pushname", "server_alias"}};
  for (const Entry& entry : kEntries) {
    const char* value = purple_blist_node_get_string(node, entry.key);
    if (value != nullptr) AddEscapedPair(user_info, entry.label, value);
  }
}

char* lark_get_cb_alias(PurpleConnection* gc, int, const char* who) {
  return lark_session_get_display_name(purple_connection_get_account(gc), who);
}
