// Handlers of the conversation, buddy-list, group and attachment records that the dispatch hands on.
#ifndef KESTREL_HOST_RECORD_HANDLERS_H
#define KESTREL_HOST_RECORD_HANDLERS_H

#include <purple.h>

#include "session/lark_message.h"

// Writes a message into its IM or chat conversation.
void lark_display_text_message(PurpleAccount* account, const char* sender, const char* remote, const char* text,
                               time_t timestamp, gboolean is_group, gboolean is_outgoing, const char* display_name,
                               PurpleMessageFlags flags, const char* message_id);
void lark_ensure_buddy_in_blist(PurpleAccount* account, const char* who, const char* display_name);
void lark_handle_presence(PurpleAccount* account, const char* who, gboolean available, time_t last_seen);
// The handlers below take what they consume out of the record (blob, download handle) and leave the rest.
void lark_handle_profile_picture(PurpleConnection* gc, lark_message* message);
void lark_handle_group(PurpleConnection* gc, lark_message* message);
void lark_handle_attachment(PurpleConnection* gc, lark_message* message);
PurpleRoomlist* lark_roomlist_get_list(PurpleConnection* gc);

#endif
