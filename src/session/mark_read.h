// Read receipts for the messages of a chat that wait for one, sent when the "send-receipt" setting says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"

namespace kestrel::session {

class Handler;

// Ids one chat keeps waiting; past it the oldest id of the sender with the most waiting goes.
inline constexpr size_t kDeferredReceiptsPerChat = 256;
// Chats with waiting ids; past it the chat first in address order goes.
inline constexpr size_t kDeferredReceiptChats = 1024;
// How long the receipt worker gives one chat's receipts.
inline constexpr std::chrono::seconds kReadReceiptTimeout{20};

// A received message that is not the user's own waits under chat (the conversation's address) and its sender; with
// "send-receipt" "immediately" it is marked read at once. Status broadcasts are shown in the author's conversation
// but are not read there, so they never wait.
void defer_read_receipt(Handler& h, const types::MessageInfo& info, const types::JID& chat);

// The host reports that the user looked at the conversation: "on-interact". A who that does not parse is ignored.
void mark_read_conversation(Handler& h, std::string_view who);

// When "send-receipt" (fallback "on-answer") equals value, the chat's waiting receipts are handed to the receipt
// worker, which sends one per sender. Never waits for the network, so any thread (the main loop too) may call it.
void mark_read_if(Handler& h, const types::JID& chat, std::string_view value);

// Sends the chat's waiting receipts now (the receipt worker). The ids of a sender whose receipt fails wait again.
void send_chat_receipts(Handler& h, const Context& ctx, const types::JID& chat);

// A failure is logged as a warning and returned.
Status mark_read(Handler& h, const Context& ctx, const std::vector<std::string>& ids, const types::JID& chat,
                 const types::JID& sender);

}  // namespace kestrel::session
