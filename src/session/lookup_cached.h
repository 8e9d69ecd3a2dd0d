// Finding the cached message that a typed reference names.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "session/cached_message.h"

namespace kestrel::session {

class Handler;

// The newest message of chat (addresses compared without agent and device) whose text contains reference.
std::optional<CachedMessage> lookup_cached_message_by_substring(Handler& h, const types::JID& chat,
                                                                std::string_view reference);
// The oldest poll with the id reference, else the newest poll of chat whose name contains reference.
std::optional<CachedMessage> lookup_cached_poll(Handler& h, const types::JID& chat, std::string_view reference);

// The entry's message source as it was stored; entries of older caches kept none, so it is rebuilt from the entry:
// from-me when the sender is the own address, a group when the chat is one.
types::MessageSource cached_message_source(const Handler& h, const CachedMessage& entry);

}  // namespace kestrel::session
