// Answering a retry receipt: the sent message again, encrypted for the one
// device that asked (with a new session when it sent keys, or when one is
// due), with the group's sender key distribution in groups and as a
// device-sent copy for the own other devices.
#include "base/format.h"
#include "protocol/core/errors.h"
#include "protocol/e2e/group_ops.h"
#include "protocol/e2e/prekey_bundle.h"
#include "protocol/e2e/prekeys.h"
#include "protocol/e2e/signal_store.h"
#include "protocol/receipts/receipts.h"
#include "protocol/send/fan_out.h"
#include "protocol/send/message_attrs.h"
#include "protocol/send/sender.h"

namespace kestrel::receipts {

namespace {

using binary::Node;
using WAWebProtobufsE2E::Message;

std::string CounterKey(const types::JID& sender, const std::string& id) { return sender.String() + "\x1f" + id; }

void CopyAttr(const Node& from, binary::AttrMap& to, std::string_view key) {
  if (auto it = from.Attrs.find(key); it != from.Attrs.end()) to[std::string(key)] = it->second;
}

}  // namespace

int Receipts::IncomingRetryRequests(const types::JID& sender, const std::string& id) const {
  return incomingRetryRequestCounter.Get(CounterKey(sender, id));
}

std::optional<std::string> Receipts::shouldRecreateSession(const Context& ctx, int64_t retry_count,
                                                           const types::JID& device) {
  auto has = client_.Store->ContainsSession(ctx, device.SignalAddress());
  if (!has) return std::nullopt;
  return sessionRecreateHistory.Decide(device, *has, retry_count, access_.Clock()->Now());
}

Status Receipts::handleRetryReceipt(const Context& ctx, const events::Receipt& receipt, const Node& node) {
  const Node* retry = node.FindChildByTag({"retry"});
  if (retry == nullptr) return Fail(Error::Make<core::ElementMissingError>("retry", "retry receipt"));
  auto rag = retry->AttrGetter();
  const std::string id = rag.String("id");
  const auto timestamp = rag.UnixTime("t");
  const int64_t retry_count = rag.Int("count");
  if (auto err = rag.Error()) return Fail(*err);

  auto found = getMessageForRetry(ctx, receipt, id);
  if (!found) return Fail(found.error());
  if (!found->message) return Fail(Errorf("couldn't find message %s", id));

  const int requests = incomingRetryRequestCounter.Increment(CounterKey(receipt.Sender, id));
  if (requests > kMaxIncomingRetryRequests) {
    client_.Log->Warnf("Dropping retry request from %s for %s: internal retry counter is %d", receipt.Sender, id,
                       requests);
    return Ok();
  }
  if (!isRecipient(ctx, receipt, *found)) {
    client_.Log->Warnf("Refusing retry receipt for %s/%s from %s: the device is no recipient of the message",
                       receipt.Chat, id, receipt.Sender);
    return Ok();
  }

  Message message = *found->message;
  const bool group = receipt.Chat.Server == types::kGroupServer;
  if (group) {
    const std::string group_text = receipt.Chat.String();
    Result<Bytes> distribution = Fail(Error::New("no signal store"));
    if (auto store = e2e::SignalStore::New(*client_.Store, ctx)) {
      distribution = e2e::CreateSenderKeyDistribution(*store, group_text, client_.Store->GetLID().SignalAddress());
    } else {
      distribution = Fail(store.error());
    }
    if (!distribution) {
      client_.Log->Warnf("Failed to create sender key distribution message to include in retry of %s in %s to %s: %v",
                         id, receipt.Chat, receipt.Sender, distribution.error());
    } else {
      auto* skdm = message.mutable_senderkeydistributionmessage();
      skdm->set_groupid(group_text);
      skdm->set_axolotlsenderkeydistributionmessage(std::string(distribution->begin(), distribution->end()));
    }
  } else if (receipt.IsFromMe) {
    Message wrapped;
    auto* sent = wrapped.mutable_devicesentmessage();
    sent->set_destinationjid(receipt.Chat.String());
    *sent->mutable_message() = message;
    message = std::move(wrapped);
  }

  PreRetryCallbackFn pre_retry;
  {
    std::lock_guard<std::mutex> g(callbacks_mu_);
    pre_retry = pre_retry_callback_;
  }
  if (pre_retry && !pre_retry(receipt, id, static_cast<int>(retry_count), message)) {
    client_.Log->Debugf("Cancelled retry receipt in PreRetryCallback");
    return Ok();
  }

  std::string plaintext;
  if (!message.SerializeToString(&plaintext)) {
    return Fail(Errorf("failed to prepare message for retry: %w", Error::New("encoding")));
  }

  // The session lives under the sender's LID once its state has moved there.
  types::JID encryption_jid = receipt.Sender;
  if (receipt.Sender.Server == types::kDefaultUserServer) {
    auto lid = client_.Store->LIDs->GetLIDForPN(ctx, receipt.Sender);
    if (!lid) {
      client_.Log->Warnf("Failed to get LID for %s: %v", receipt.Sender, lid.error());
    } else if (!lid->IsEmpty()) {
      if (prekeys_) prekeys_->migrateSessionStore(ctx, receipt.Sender, *lid);
      encryption_jid = *lid;
      encryption_jid.Device = receipt.Sender.Device;
    }
  }

  std::optional<e2e::PreKeyBundle> bundle;
  if (node.FindChildByTag({"keys"}) != nullptr) {
    auto read = e2e::nodeToPreKeyBundle(receipt.Sender.Device, node);
    if (!read) return Fail(Errorf("failed to read prekey bundle in retry receipt: %w", read.error()));
    bundle = std::move(*read);
  } else if (auto reason = shouldRecreateSession(ctx, retry_count, encryption_jid)) {
    client_.Log->Debugf("Fetching prekeys for %s for handling retry receipt with no prekey bundle because %s",
                        receipt.Sender, *reason);
    if (!prekeys_) return Fail(Errorf("failed to fetch prekeys: %w", Error::New("no prekey module")));
    auto fetched = prekeys_->fetchPreKeys(ctx, {receipt.Sender});
    if (!fetched) return Fail(fetched.error());
    auto it = fetched->find(receipt.Sender);
    if (it == fetched->end() && fetched->size() == 1) it = fetched->begin();
    if (it == fetched->end() || (!it->second.bundle && !it->second.err)) {
      return Fail(Errorf("didn't get prekey bundle for %s (response size: %d)", receipt.Sender, fetched->size()));
    }
    if (it->second.err) return Fail(Errorf("failed to fetch prekeys: %w", *it->second.err));
    bundle = *it->second.bundle;
  }

  binary::AttrMap enc_attrs;
  if (auto media = send::getMediaTypeFromMessage(message); !media.empty()) enc_attrs["mediatype"] = media;
  auto store = e2e::SignalStore::New(*client_.Store, ctx);
  if (!store) return Fail(Errorf("failed to encrypt message for retry: %w", store.error()));
  const auto host = sender_->fanOutHost();
  auto encrypted = send::encryptMessageForDevice(host, *store, ctx, AsBytes(plaintext), bundle ? &*bundle : nullptr,
                                                 enc_attrs, {}, encryption_jid);
  if (!encrypted) return Fail(Errorf("failed to encrypt message for retry: %w", encrypted.error()));
  encrypted->enc.Attrs["count"] = std::to_string(retry_count);

  binary::AttrMap attrs;
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) attrs["to"] = it->second;
  attrs["type"] = send::getTypeFromMessage(message);
  attrs["id"] = id;
  attrs["t"] = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timestamp.time_since_epoch()).count());
  if (!group) attrs["device_fanout"] = std::string("false");
  CopyAttr(node, attrs, "participant");
  CopyAttr(node, attrs, "recipient");
  CopyAttr(node, attrs, "edit");
  auto content = sender_->getMessageContent(std::move(encrypted->enc), message, attrs, encrypted->include_identity, {});
  if (auto sent = access_.SendNode(ctx, Node{"message", std::move(attrs), std::move(content)}); !sent) {
    return Fail(Errorf("failed to send retry message: %w", sent.error()));
  }
  client_.Log->Debugf("Sent retry #%d for %s/%s to %s", retry_count, receipt.Chat, id, receipt.Sender);
  return Ok();
}

}  // namespace kestrel::receipts
