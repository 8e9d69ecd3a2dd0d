// The room list: filled from "group" records while a list is in progress.
#ifndef KESTREL_HOST_ROOMLIST_H
#define KESTREL_HOST_ROOMLIST_H

#include <purple.h>

// Protocol callback. The connection keeps the list until the group list ends.
PurpleRoomlist* lark_roomlist_get_list(PurpleConnection* gc);
// Adds a room to the list in progress, if any.
void lark_roomlist_add_room(PurpleConnection* gc, const char* jid, const char* name);
// Ends the list in progress, if any, and lets go of it.
void lark_roomlist_finish(PurpleConnection* gc);

#endif
