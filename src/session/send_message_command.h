// Reacting to, editing and deleting a cached message from the conversation it is in.
#pragma once

#include "base/context.h"
#include "protocol/core/types/jid.h"
#include "session/parse_message_command.h"

namespace kestrel::session {

class Handler;

// The reference names a message as a reply's does: an exact id, else the newest message of the chat containing it.
// Edits go to the user's own texts only, deletions to the user's own messages; the cache follows both. Every
// outcome is one system line in the chat.
bool send_message_command(Handler& h, const Context& ctx, const types::JID& to, bool is_group,
                          const MessageCommand& command);

}  // namespace kestrel::session
