// A received message, shown in its conversation and kept in the message cache.
#pragma once

#include "protocol/core/types/events/message.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::session {

class Handler;

// Filters channels and status broadcasts by their settings, renders the content as one "text" record, describes
// its media in one "attachment" record (not for edits) and caches the message. Secret-encrypted content is decrypted first; sender-key distributions show nothing.
void handle_message(Handler& h, const WAWebProtobufsE2E::Message& content, const events::Message& event);

}  // namespace kestrel::session
