// Group chats: chat entries in the buddy list, entering chats, their user lists and the chat callbacks.
#include "host/group_chats.h"

#include "host/buddy_list.h"
#include "session/lark_options.h"
#include "session/lark_session.h"

namespace {

// The component "name" holds the group's address; null when the entry has none.
const char* ComponentName(PurpleChat* chat) {
  return static_cast<const char*>(g_hash_table_lookup(purple_chat_get_components(chat), "name"));
}

}  // namespace

// Derived from the address alone, so the id can be worked out again wherever a message arrives,
// with no table to keep. It may be negative.
int lark_chat_id(const char* jid) { return static_cast<int>(g_str_hash(jid)); }

// By difference, and never removing the own user: BitlBee turns every removal into a PART, so clearing and refilling
// made the IRC user leave and join again (a line typed in that moment was lost), and Finch prints the whole list at
// every fill.
void lark_chat_set_participants(PurpleConvChat* chat, char** participants) {
  PurpleConversation* conv = purple_conv_chat_get_conversation(chat);
  const char* own_nick = purple_conv_chat_get_nick(chat);
  const char* own_user = purple_account_get_username(purple_conversation_get_account(conv));
  // Borrows the strings of participants and frees none of them. With A, B and the own user present
  // and a list of B, C, C, A is removed and C is added once.
  GHashTable* wanted = g_hash_table_new(g_str_hash, g_str_equal);
  for (char** it = participants; it != nullptr && *it != nullptr; ++it) g_hash_table_add(wanted, *it);

  GList* gone = nullptr;
  // Taken before the removal, which may empty the list.
  const bool had_users = purple_conv_chat_get_users(chat) != nullptr;
  for (GList* it = purple_conv_chat_get_users(chat); it != nullptr; it = it->next) {
    const char* name = purple_conv_chat_cb_get_name(static_cast<PurpleConvChatBuddy*>(it->data));
    if (g_hash_table_contains(wanted, name) || g_strcmp0(name, own_nick) == 0 || g_strcmp0(name, own_user) == 0) {
      continue;
    }
    // Copied, since removing a user frees the name the chat holds.
    gone = g_list_prepend(gone, g_strdup(name));
  }
  if (gone != nullptr) purple_conv_chat_remove_users(chat, gone, nullptr);
  g_list_free_full(gone, g_free);

  GList* users = nullptr;
  GList* flags = nullptr;
  GHashTable* added = g_hash_table_new(g_str_hash, g_str_equal);
  for (char** it = participants; it != nullptr && *it != nullptr; ++it) {
    // A list may name someone twice; the host's user list holds each once.
    if (purple_conv_chat_find_user(chat, *it) || !g_hash_table_add(added, *it)) continue;
    users = g_list_prepend(users, *it);
    flags = g_list_prepend(flags, GINT_TO_POINTER(PURPLE_CBFLAGS_NONE));
  }
  if (users != nullptr) {
    users = g_list_reverse(users);
    // Members added to a chat that had its list already are arrivals; a first fill is the list.
    purple_conv_chat_add_users(chat, users, nullptr, flags, had_users ? TRUE : FALSE);
  }
  g_list_free(users);
  g_list_free(flags);
  g_hash_table_destroy(added);
  g_hash_table_destroy(wanted);
}

// May be called for every message: a chat already entered returns at once, unless it is marked
// "want-to-rejoin". Without a given list the members are asked of the session; a given list stays
// the caller's.
void lark_enter_group_chat(PurpleConnection* gc, const char* jid, char** participants) {
  if (gc == nullptr || jid == nullptr) return;
  PurpleAccount* account = purple_connection_get_account(gc);
  PurpleConversation* conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, jid, account);
  if (conv != nullptr && purple_conversation_get_data(conv, "want-to-rejoin") == nullptr) return;

  conv = serv_got_joined_chat(gc, lark_chat_id(jid), jid);
  if (conv == nullptr) return;
  // Dropped, or every later call would join the chat again.
  purple_conversation_set_data(conv, "want-to-rejoin", nullptr);
  // The conversation's own name lives as long as the conversation does.
  purple_conversation_set_data(conv, "name", const_cast<char*>(purple_conversation_get_name(conv)));
  PurpleConvChat* chat = purple_conversation_get_chat_data(conv);
  // Set before the list is filled, because lark_chat_set_participants compares names with the
  // nick.
  purple_conv_chat_set_nick(chat, purple_account_get_username(account));
  if (participants != nullptr) {
    lark_chat_set_participants(chat, participants);
    return;
  }
  char** queried = lark_session_query_group_participants(account, jid);
  lark_chat_set_participants(chat, queried);
  g_strfreev(queried);
}

// Creates an entry only when the account has none for this address. A null or empty alias keeps
// the present one.
void lark_ensure_group_chat_in_blist(PurpleAccount* account, const char* jid, const char* alias) {
  if (account == nullptr || jid == nullptr) return;
  PurpleChat* chat = lark_find_blist_chat(account, jid);
  if (chat == nullptr) {
    // The chat takes over the table, which frees the copied key and value. The key must be the one
    // ComponentName reads, or each call would add another entry.
    GHashTable* components = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(components, g_strdup("name"), g_strdup(jid));
    chat = purple_chat_new(account, nullptr, components);
    purple_blist_add_chat(chat, lark_blist_group(), nullptr);
  }
  if (alias != nullptr && *alias != '\0') purple_blist_alias_chat(chat, alias);
}

// The identifiers are the keys under which lark_join_chat finds the entered values. The list and
// its entries pass to the caller; the labels are literals.
GList* lark_chat_info(PurpleConnection*) {
  GList* entries = nullptr;
  auto* jid = g_new0(struct proto_chat_entry, 1);
  jid->label = "JID";
  jid->identifier = "name";
  jid->required = TRUE;
  entries = g_list_append(entries, jid);
  auto* topic = g_new0(struct proto_chat_entry, 1);
  topic->label = "Group Name";
  topic->identifier = "topic";
  topic->required = TRUE;
  entries = g_list_append(entries, topic);
  return entries;
}

GHashTable* lark_chat_info_defaults(PurpleConnection*, const char* chat_name) {
  // Keys are literals and get no destructor; values are copies that the table frees.
  GHashTable* defaults = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  if (chat_name != nullptr) {
    g_hash_table_insert(defaults, const_cast<char*>("name"), g_strdup(chat_name));
    g_hash_table_insert(defaults, const_cast<char*>("topic"), g_strdup(""));
  }
  return defaults;
}

// The topic serves only as the alias of the buddy-list entry. The chat is entered by its address,
// even when the option keeps that entry from being made.
void lark_join_chat(PurpleConnection* gc, GHashTable* components) {
  const char* jid = static_cast<const char*>(g_hash_table_lookup(components, "name"));
  if (jid == nullptr) return;
  PurpleAccount* account = purple_connection_get_account(gc);
  if (purple_account_get_bool(account, LARK_UPDATE_BUDDY_ON_MESSAGE_OPTION, TRUE)) {
    lark_ensure_group_chat_in_blist(account, jid, static_cast<const char*>(g_hash_table_lookup(components, "topic")));
  }
  lark_enter_group_chat(gc, jid, nullptr);
}

// The caller frees the copy; null when there is no "name".
char* lark_get_chat_name(GHashTable* components) {
  return g_strdup(static_cast<const char*>(g_hash_table_lookup(components, "name")));
}

PurpleChat* lark_find_blist_chat(PurpleAccount* account, const char* name) {
  // g_strcmp0 finds two nulls equal, so a null name would match an entry without an address.
  if (name == nullptr) return nullptr;
  for (PurpleBlistNode* node = purple_blist_get_root(); node != nullptr; node = purple_blist_node_next(node, TRUE)) {
    if (!PURPLE_BLIST_NODE_IS_CHAT(node)) continue;
    PurpleChat* chat = PURPLE_CHAT(node);
    // Two accounts may list the same group, so the account must match as well.
    if (purple_chat_get_account(chat) == account && g_strcmp0(ComponentName(chat), name) == 0) return chat;
  }
  return nullptr;
}
