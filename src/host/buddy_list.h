// Buddies of the account: the plugin's buddy-list group, names and the buddy callbacks of the protocol.
#ifndef KESTREL_HOST_BUDDY_LIST_H
#define KESTREL_HOST_BUDDY_LIST_H

#include <purple.h>

// The group "Whatsapp" every buddy and chat goes into, created at the end of the list when missing.
PurpleGroup* lark_blist_group();

// Adds a missing buddy (never one named by a LID address) and brings its server alias up to date with the name.
void lark_ensure_buddy_in_blist(PurpleAccount* account, const char* who, const char* display_name);

// Protocol callbacks.
void lark_add_buddy(PurpleConnection* gc, PurpleBuddy* buddy, PurpleGroup* group);
void lark_tooltip_text(PurpleBuddy* buddy, PurpleNotifyUserInfo* user_info, gboolean full);
char* lark_get_cb_alias(PurpleConnection* gc, int id, const char* who);

#endif
