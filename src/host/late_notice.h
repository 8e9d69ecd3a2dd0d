// A notice that arrives for a conversation after its account lost the connection, such as the failure of a send
// that was still waiting when the connection dropped.
#pragma once

#include "session/lark_message.h"

namespace kestrel::host {

// Writes a system record into the conversation it names when that conversation is still open; true when written.
// Nothing is opened or created: without a connection the account only keeps what the user already sees.
bool ShowLateNotice(const lark_message* message);

}  // namespace kestrel::host
