// The one inline image of a typed message, sent as an image file. Its bytes are copied from the host's image store
// on the main loop, before any work is queued, and travel with the send.
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "protocol/core/types/jid.h"

namespace kestrel::session {

class Handler;

// Main loop only; nothing when the store has no image of that id.
std::optional<Bytes> inline_image_bytes(int id);

// Sends bytes (empty for an unknown image) as a file named "image", documents not allowed; the failure goes to the
// chat. On success with the echo setting "on-success", the message is shown as the host passed it in.
bool send_inline_image(Handler& h, const Context& ctx, const types::JID& to, bool is_group, std::string_view text,
                       ByteView bytes);

}  // namespace kestrel::session
