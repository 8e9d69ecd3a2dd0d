// What arrives as "receipt": the events, the grouped form, and the retry
// receipts, each with the acknowledgement withheld when its handling failed.
#include <exception>

#include "protocol/core/errors.h"
#include "protocol/core/stack_trace.h"
#include "protocol/receipts/receipts.h"
#include "protocol/receive/receiver.h"

namespace kestrel::receipts {

core::OwnAddresses Receipts::ownAddresses() const {
  core::OwnAddresses own;
  if (client_.Store) {
    own.ID = client_.Store->GetID();
    own.LID = client_.Store->GetLID();
  }
  return own;
}

void Receipts::handleReceipt(const Context& ctx, const binary::Node& node) {
  auto parsed = parseReceipt(ownAddresses(), node);
  if (!parsed) {
    client_.Log->Warnf("Failed to parse receipt: %v", parsed.error());
    access_.Background(
        ctx, [access = access_, node](const Context& c) mutable { access.SendAck(c, node, receive::kAckUnparsable); });
    return;
  }
  if (parsed->grouped) {
    auto finish = access_.MaybeDeferredAck(ctx, node);
    bool failed = false;
    for (const auto& participants : parsed->participants) {
      failed = handleGroupedReceipt(ctx, parsed->receipt, participants) || failed;
    }
    finish(failed);
    return;
  }
  if (parsed->receipt.Type == events::kReceiptTypeRetry) {
    // The event goes out as it came; the answer runs as an acking step of its own.
    auto self = shared_from_this();
    auto receipt = parsed->receipt;
    auto step = [self, receipt, node](const Context& c) { self->tryHandleRetryReceipt(c, receipt, node); };
    if (client_.SynchronousAck) {
      step(ctx);
    } else if (!access_.Background(ctx, step)) {
      client_.Log->Warnf("Dropped retry receipt %s: the client is stopping", receipt.MessageIDs.front());
    }
    client_.dispatchEvent(parsed->receipt);
    return;
  }
  auto finish = access_.MaybeDeferredAck(ctx, node);
  finish(client_.dispatchEvent(parsed->receipt));
}

bool Receipts::handleGroupedReceipt(const Context&, const events::Receipt& receipt, const binary::Node& participants) {
  auto pag = participants.AttrGetter();
  std::string id = pag.OptionalString("key");
  if (id.empty()) id = pag.OptionalString("message_id");
  bool failed = false;
  for (const auto& child : participants.GetChildren()) {
    if (child.Tag != "user") {
      client_.Log->Warnf("Unexpected node in grouped receipt participants: %s", child.String());
      continue;
    }
    auto uag = child.AttrGetter();
    events::Receipt copy = receipt;
    copy.MessageIDs = {id};
    std::string type = uag.OptionalString("type");
    copy.Type = type == "delivery" ? std::string() : type;
    copy.Timestamp = uag.UnixTime("t");
    copy.Sender = uag.JID("jid");
    if (auto err = uag.Error()) {
      client_.Log->Warnf("Failed to parse user node %s in grouped receipt: %v", child.String(), *err);
      continue;
    }
    failed = client_.dispatchEvent(copy) || failed;
  }
  return failed;
}

void Receipts::tryHandleRetryReceipt(const Context& ctx, const events::Receipt& receipt, const binary::Node& node) {
  auto finish = access_.MaybeDeferredAck(ctx, node);
  const std::string id = receipt.MessageIDs.empty() ? std::string() : receipt.MessageIDs.front();
  Status st = Ok();
  try {
    st = handleRetryReceipt(ctx, receipt, node);
  } catch (const std::exception& e) {
    client_.Log->Errorf("Retry receipt handler panicked: %v\n%s", e.what(), core::StackTrace());
    finish(false);
    return;
  }
  if (!st) {
    client_.Log->Errorf("Failed to handle retry receipt for %s/%s from %s: %v", receipt.Chat, id, receipt.Sender,
                        st.error());
    // Without a connection (or when stopping) the server sends it again later.
    if (Is(st.error(), kErrCanceled) || Is(st.error(), kErrDeadlineExceeded) ||
        Is(st.error(), core::kErrNotConnected)) {
      finish(true);
      return;
    }
  }
  finish(false);
}

}  // namespace kestrel::receipts
