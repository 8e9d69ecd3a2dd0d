// Read receipts for the messages of a chat that wait for one, sent when the "send-receipt" setting says so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "protocol/core/types/jid.h"

namespace kestrel::session {

class Handler;

// When "send-receipt" (fallback "on-answer") equals value, sends the receipts waiting in chat, one per sender.
// The chat's waiting ids are taken out of the handler's map first, so that each goes once.
void mark_read_if(Handler& h, const Context& ctx, const types::JID& chat, std::string_view value);
// A failure is logged as a warning.
void mark_read(Handler& h, const Context& ctx, const std::vector<std::string>& ids, const types::JID& chat,
               const types::JID& sender);

}  // namespace kestrel::session
