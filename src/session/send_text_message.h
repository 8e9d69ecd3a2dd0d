// An outgoing text as the host hands it over: refused, a poll vote, a reaction, edit or deletion, or a text (plain,
// expiring or a reply).
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "protocol/core/types/jid.h"

namespace kestrel::session {

class Handler;

// Every failure is a system line in the chat. On success the message is cached and, with the echo setting
// "on-success", shown as the host passed it in.
// `image` holds the bytes of the message's one inline image, copied from the host's image store on the main loop.
bool send_text_message(Handler& h, const Context& ctx, const types::JID& to, bool is_group, std::string_view text,
                       ByteView image = {});

}  // namespace kestrel::session
