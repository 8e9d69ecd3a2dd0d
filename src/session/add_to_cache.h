// The cache entry of a received or sent message.
#pragma once

#include <string_view>

#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "protocol/core/types/timestamp.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::session {

class Handler;

// Adds the message to the handler's cache, bounded by "message-cache-size" (0 keeps nothing). The timestamp keeps
// the local zone. Removes the quoted message's messageContextInfo from content itself, as the cache does.
void add_to_cache(Handler& h, WAWebProtobufsE2E::Message& content, std::string_view id, types::Timestamp timestamp,
                  const types::JID& chat, const types::JID& sender, const types::MessageSource& source);

}  // namespace kestrel::session
