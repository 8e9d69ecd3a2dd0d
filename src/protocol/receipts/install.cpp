#include "protocol/receipts/receipts.h"
#include "protocol/send/sender.h"

namespace kestrel::receipts {

Receipts::Receipts(core::Client& client, std::shared_ptr<send::Sender> sender, std::shared_ptr<e2e::PreKeys> prekeys,
                   std::shared_ptr<groups::Groups> groups)
    : client_(client),
      access_(client),
      sender_(std::move(sender)),
      prekeys_(std::move(prekeys)),
      groups_(std::move(groups)) {}

void Receipts::SetGetMessageForRetry(GetMessageForRetryFn fn) {
  std::lock_guard<std::mutex> g(callbacks_mu_);
  get_message_for_retry_ = std::move(fn);
}

void Receipts::SetPreRetryCallback(PreRetryCallbackFn fn) {
  std::lock_guard<std::mutex> g(callbacks_mu_);
  pre_retry_callback_ = std::move(fn);
}

std::shared_ptr<Receipts> InstallReceipts(core::Client& client, std::shared_ptr<send::Sender> sender,
                                          std::shared_ptr<e2e::PreKeys> prekeys,
                                          std::shared_ptr<groups::Groups> groups) {
  auto receipts = std::make_shared<Receipts>(client, sender, std::move(prekeys), std::move(groups));
  client.SetNodeHandler(
      "receipt", [receipts](const Context& ctx, const binary::Node& node) { receipts->handleReceipt(ctx, node); });
  // The sender outlives nothing it calls here: a weak hold keeps the two apart.
  std::weak_ptr<Receipts> weak = receipts;
  sender->recentMessages().SetPersist([weak](const Context& ctx, const types::JID& to, const std::string& id,
                                             const WAWebProtobufsE2E::Message& message) {
    if (auto live = weak.lock()) live->persistSentMessage(ctx, to, id, message);
  });
  return receipts;
}

}  // namespace kestrel::receipts
