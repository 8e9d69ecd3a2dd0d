// A vote in a cached poll, typed as "?vote".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "protocol/core/types/jid.h"

namespace kestrel::session {

class Handler;

// Every outcome, success included, is a system line in the chat. Repeated option numbers count once; no numbers
// remove the vote.
bool send_poll_vote(Handler& h, const Context& ctx, const types::JID& chat, bool is_group,
                    std::string_view poll_reference, const std::vector<int64_t>& options);

}  // namespace kestrel::session
