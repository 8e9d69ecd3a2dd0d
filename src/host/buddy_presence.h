// Buddy presence helpers used when a connection completes.
#ifndef KESTREL_HOST_BUDDY_PRESENCE_H
#define KESTREL_HOST_BUDDY_PRESENCE_H

#include <purple.h>

typedef void (*lark_buddy_func)(PurpleBuddy* buddy, gpointer data);

void lark_for_all_buddies(PurpleAccount* account, lark_buddy_func func, gpointer data);
// Shows a buddy of unknown presence as away when "fake-online" is set.
void lark_assume_buddy_away(PurpleBuddy* buddy, gpointer data);
// Sends the own presence (the override, or the given status) and subscribes every buddy.
void lark_set_presence(PurpleAccount* account, PurpleStatus* status);
void lark_subscribe_presence_updates(PurpleBuddy* buddy, gpointer data);
void lark_request_profile_picture(PurpleBuddy* buddy, gpointer data);

#endif
