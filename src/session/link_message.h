// A message that is nothing but a link to a small file, which can go out as that file instead.
#pragma once

#include <string_view>

#include "base/context.h"
#include "protocol/core/types/jid.h"

namespace kestrel::session {

class Handler;

// The tests that need no network: "embed-max-file-size" is positive, the text is longer than 3 bytes and starts
// with "http".
bool may_be_link_only(Handler& h, std::string_view text);

// may_be_link_only, and a HEAD request on the text answers 200 with a length (if announced) of at most
// "embed-max-file-size" MiB.
bool is_link_only_message(Handler& h, const Context& ctx, std::string_view text);

// Fetches the linked file (its body bounded by the same setting) and sends it as a file; documents only when both
// the typed URL and the one the bytes came from are trusted. False (logged) when it could not, and the caller then
// sends the link as text.
bool send_link_message(Handler& h, const Context& ctx, const types::JID& to, bool is_group, std::string_view url);

}  // namespace kestrel::session
