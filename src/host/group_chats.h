// Group chats: buddy-list chat entries, entering chats and their user lists, and the chat callbacks of the protocol.
#ifndef KESTREL_HOST_GROUP_CHATS_H
#define KESTREL_HOST_GROUP_CHATS_H

#include <purple.h>

// The id of a group chat conversation: the hash of the group address.
int lark_chat_id(const char* jid);

// Opens the chat conversation unless it is open already (and not marked "want-to-rejoin"). Without a participant
// list the session is asked for one.
void lark_enter_group_chat(PurpleConnection* gc, const char* jid, char** participants);
void lark_ensure_group_chat_in_blist(PurpleAccount* account, const char* jid, const char* alias);
// Brings the chat's user list to the addresses of the null-terminated list (which may be null), adding and removing
// only who changed; the own user is never removed.
void lark_chat_set_participants(PurpleConvChat* chat, char** participants);

// Protocol callbacks.
GList* lark_chat_info(PurpleConnection* gc);
GHashTable* lark_chat_info_defaults(PurpleConnection* gc, const char* chat_name);
void lark_join_chat(PurpleConnection* gc, GHashTable* components);
char* lark_get_chat_name(GHashTable* components);
PurpleChat* lark_find_blist_chat(PurpleAccount* account, const char* name);

#endif
