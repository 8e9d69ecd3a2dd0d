// Read receipts: tells the session when the user has just looked at a conversation.
#ifndef KESTREL_HOST_RECEIPTS_H
#define KESTREL_HOST_RECEIPTS_H

#include <purple.h>

// Connects the "conversation-updated" hook once; unloading the plugin disconnects it and calls lark_receipts_reset.
void lark_receipts_init(PurplePlugin* plugin);
void lark_receipts_reset();

#endif
