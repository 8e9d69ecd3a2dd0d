// Finding the cached message that a typed reference names.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/core/types/jid.h"
#include "session/cached_message.h"

namespace kestrel::session {

class Handler;

// The newest message of chat (addresses compared without agent and device) whose text contains reference.
std::optional<CachedMessage> lookup_cached_message_by_substring(Handler& h, const types::JID& chat,
                                                                std::string_view reference);
// The oldest poll with the id reference, else the newest poll of chat whose name contains reference.
std::optional<CachedMessage> lookup_cached_poll(Handler& h, const types::JID& chat, std::string_view reference);

}  // namespace kestrel::session
