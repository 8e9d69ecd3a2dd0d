// Moves records from session threads onto the host's main loop, in the order they were handed over.
#ifndef KESTREL_HOST_MESSAGE_BRIDGE_H
#define KESTREL_HOST_MESSAGE_BRIDGE_H

#include "session/lark_message.h"

namespace kestrel::host {

// Main loop only: drops every record still waiting (the plugin unloads).
void DropPendingMessages();

// Main loop only, while the account's connection closes: shows the account's system lines still waiting (the
// failures of sends the close ended), which the host would drop once the connection is gone.
void FlushClosingNotices(PurpleAccount* account);

// Frees what a handler left in the record: its blob and download handle, then the record itself.
void ReleaseMessage(lark_message* message);

}  // namespace kestrel::host

#endif
