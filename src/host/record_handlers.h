// Handlers of the conversation, buddy-list, group and attachment records that the dispatch hands on.
#ifndef KESTREL_HOST_RECORD_HANDLERS_H
#define KESTREL_HOST_RECORD_HANDLERS_H

#include <purple.h>

#include "host/buddy_list.h"
#include "host/group_chats.h"
#include "host/roomlist.h"
#include "session/lark_message.h"

// Writes a message into its IM or chat conversation. The text is shown as it is (it is already the markup to show);
// everything else this layer adds to it is escaped.
void lark_display_text_message(PurpleAccount* account, const char* sender, const char* remote, const char* text,
                               time_t timestamp, gboolean is_group, gboolean is_outgoing, const char* display_name,
                               PurpleMessageFlags flags, const char* message_id);
void lark_handle_presence(PurpleAccount* account, const char* who, gboolean available, time_t last_seen);
// The handlers below take what they consume out of the record (blob, download handle) and leave the rest.
void lark_handle_profile_picture(PurpleConnection* gc, lark_message* message);
void lark_handle_group(PurpleConnection* gc, lark_message* message);
void lark_handle_attachment(PurpleConnection* gc, lark_message* message);
// Links link to target, first the differing parent folders (an alias-named folder links to the address-named one),
// then the file itself. Existing names stay as they are; success is logged.
void lark_create_symlinks_recurse(const char* target, const char* link);

#endif
