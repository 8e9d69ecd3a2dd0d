// A message that is nothing but a link to a small file, which can go out as that file instead.
#pragma once

#include <string_view>

#include "base/context.h"
#include "protocol/core/types/jid.h"

namespace kestrel::session {

class Handler;

// True when "embed-max-file-size" is positive, the text starts with "http" and a HEAD request on it answers 200
// with a length (if announced) of at most that many MiB.
bool is_link_only_message(Handler& h, std::string_view text);

// Sends the linked file; false (logged) when it could not, and the caller then sends the link as text.
bool send_link_message(Handler& h, const Context& ctx, const types::JID& to, bool is_group, std::string_view url);

}  // namespace kestrel::session
