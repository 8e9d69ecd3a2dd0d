// Dispatch of one record on the main loop, by its type.
#ifndef KESTREL_HOST_PROCESS_MESSAGE_H
#define KESTREL_HOST_PROCESS_MESSAGE_H

#include <purple.h>

#include "session/lark_message.h"

// The account has a connection. Handlers take what they consume (blob, download handle) out of the record; the
// caller releases the rest.
void lark_process_message(lark_message* message);

// Sets the connection to connected and brings buddies and presence up to date.
void lark_connection_completed(PurpleConnection* gc);

#endif
