// What the user typed into a conversation, on its way to the chat.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"

namespace kestrel::session {

class Handler;

// An address that does not parse is a fatal error record; every other failure is a system line in the chat.
// `image`: the bytes of the one inline image, copied from the host's image store on the main loop.
bool send_message(Handler& h, const Context& ctx, std::string_view who, std::string_view text, bool is_group,
                  ByteView image = {});

// The entry point's work, by "echo-sent-messages": 1 when the host shows the line itself, 0 when the session shows
// it (or nobody does), -1 when the send failed or could not start. A failure never goes unseen: its system line is
// in the chat whatever the setting.
int start_send_message(Handler& h, std::string who, std::string text, bool is_group);

}  // namespace kestrel::session
