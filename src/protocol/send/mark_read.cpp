// Read receipts: one "receipt" stanza for the ids of one sender in one chat.
#include <chrono>

#include "protocol/send/sender.h"
#include "protocol/social/users_adapter.h"

namespace kestrel::send {

namespace {

const Error kErrNoMessageIDs = Error::New("no message IDs specified");
const Error kErrTooManyReceiptTypes = Error::New("too many receipt types specified");

// Chats whose receipts name no participant: the sender is the chat itself.
bool OneToOneServer(std::string_view server) {
  return server == types::kDefaultUserServer || server == types::kHiddenUserServer || server == types::kMessengerServer;
}

}  // namespace

Status Sender::MarkRead(const Context& ctx, const std::vector<types::MessageID>& ids, types::Timestamp timestamp,
                        const types::JID& chat, const types::JID& sender,
                        const std::vector<events::ReceiptType>& receiptTypes) {
  if (ids.empty()) return Fail(kErrNoMessageIDs);
  if (receiptTypes.size() > 1) return Fail(kErrTooManyReceiptTypes);
  events::ReceiptType type = receiptTypes.empty() ? events::ReceiptType(events::kReceiptTypeRead) : receiptTypes[0];
  // The privacy query only matters for a plain "read"; it is answered from the cache after the first time.
  if (type == events::kReceiptTypeRead && (chat.Server == types::kNewsletterServer ||
                                           (users_ && users_->users.GetPrivacySettings(ctx).ReadReceipts == "none"))) {
    type = events::kReceiptTypeReadSelf;
  }
  binary::AttrMap attrs;
  attrs["id"] = ids[0];
  attrs["type"] = type;
  attrs["to"] = chat;
  attrs["t"] = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timestamp.time_since_epoch()).count());
  if (!sender.IsEmpty() && !OneToOneServer(chat.Server)) attrs["participant"] = sender.ToNonAD();
  binary::Node node{"receipt", std::move(attrs), {}};
  if (ids.size() > 1) {
    binary::Nodes items;
    items.reserve(ids.size() - 1);
    for (size_t i = 1; i < ids.size(); ++i) items.push_back(binary::Node{"item", {{"id", ids[i]}}, {}});
    node.Content = binary::Nodes{binary::Node{"list", {}, std::move(items)}};
  }
  if (auto sent = access_.SendNode(ctx, node); !sent) return Fail(sent.error());
  return Ok();
}

}  // namespace kestrel::send
