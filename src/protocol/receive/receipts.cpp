// What this device tells the sender after a stanza: the delivery receipt once
// everything decrypted, and retry receipts (with fresh keys from the second
// one on) for what did not.
#include "protocol/e2e/prekey_bundle.h"
#include "protocol/receive/receiver.h"

namespace kestrel::receive {

namespace {

using binary::Node;
using binary::Nodes;

Node BytesNode(std::string tag, Bytes content) {
  Node n;
  n.Tag = std::move(tag);
  n.Content = std::move(content);
  return n;
}

// Most significant byte first, whatever the host's byte order: 0x01020304 becomes 01 02 03 04.
Bytes BigEndian32(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
               static_cast<uint8_t>(v)};
}

// A fixed error value, so that sendRetryReceipt can tell this failure from a prekey failure with
// Is().
const Error kErrAccountMarshal = Error::New("failed to marshal account info");

// An attribute missing from the source stays absent in the target instead of becoming an empty
// string.
void CopyAttr(const Node& from, binary::AttrMap& to, std::string_view key) {
  if (auto it = from.Attrs.find(key); it != from.Attrs.end()) to[std::string(key)] = it->second;
}

}  // namespace

void Receiver::sendMessageReceipt(const Context& ctx, const types::MessageInfo& info, const Node& node) {
  binary::AttrMap attrs;
  attrs["id"] = info.ID;
  CopyAttr(node, attrs, "from");
  // The receipt goes back where the stanza came from, so "from" is renamed to "to". The value is
  // moved out before the erase, which invalidates the iterator.
  if (auto it = attrs.find("from"); it != attrs.end()) {
    attrs["to"] = std::move(it->second);
    attrs.erase(it);
  }
  CopyAttr(node, attrs, "recipient");
  CopyAttr(node, attrs, "participant");
  // A message from someone else gets no type attribute at all while active receipts are on.
  if (info.IsFromMe) {
    attrs["type"] = info.Type == "peer_msg" ? std::string("peer_msg") : std::string("sender");
  } else if (!access_.SendActiveReceipts()) {
    attrs["type"] = std::string("inactive");
  }
  if (auto sent = access_.SendNode(ctx, Node{"receipt", std::move(attrs), {}}); !sent) {
    client_.Log->Warnf("Failed to send receipt for %s: %v", info.ID, sent.error());
  }
}

// Zero also for an id whose counter was evicted, so it doesn't prove that no receipt was ever
// sent.
int Receiver::RetryReceiptsSent(const std::string& id) const {
  std::lock_guard<std::mutex> g(retries_mu_);
  auto it = message_retries_.find(id);
  return it == message_retries_.end() ? 0 : it->second;
}

// Each call takes a newly generated prekey from the store, which is why the caller checks the
// sender's budget first.
Result<Node> Receiver::retryKeys(const Context& ctx) {
  auto& device = *client_.Store;
  auto prekey = device.PreKeys->GenOnePreKey(ctx);
  if (!prekey) return Fail(Errorf("failed to get prekey: %w", prekey.error()));
  std::string account;
  if (!device.Account.SerializeToString(&account)) return Fail(kErrAccountMarshal);
  const auto& identity = device.IdentityKey.Pub;
  Nodes keys;
  keys.push_back(BytesNode("type", Bytes{e2e::kPreKeyUploadKeyType}));
  keys.push_back(BytesNode("identity", Bytes(identity.begin(), identity.end())));
  keys.push_back(e2e::preKeyToNode(*prekey));
  keys.push_back(e2e::preKeyToNode(device.SignedPreKey));
  keys.push_back(BytesNode("device-identity", Bytes(account.begin(), account.end())));
  return Node{"keys", {}, std::move(keys)};
}

// Raises the counter for the id, gives up past the limit, then builds the receipt and attaches
// keys when they are wanted and the budget allows. The count is raised before sending, so a failed
// send still uses up an attempt.
void Receiver::sendRetryReceipt(const Context& ctx, const Node& node, const types::MessageInfo& info,
                                bool force_include_identity) {
  auto ag = node.AttrGetter();
  const std::string id = ag.String("id");
  int64_t stanza_count = 0;
  const Nodes& children = node.GetChildren();
  // The count is read only when a single "enc" is the sole child; otherwise it stays 0 and the
  // local counter alone decides.
  if (children.size() == 1 && children[0].Tag == "enc") stanza_count = children[0].AttrGetter().OptionalInt("count");
  int retry = 0;
  {
    std::lock_guard<std::mutex> g(retries_mu_);
    retry = ++message_retries_[id];
    // An id enters the order queue only on its first count, so queue and map stay in step; the
    // 4097th id pushes out the oldest.
    if (retry == 1) {
      retry_order_.push_back(id);
      if (retry_order_.size() > kMaxTrackedRetries) {
        message_retries_.erase(retry_order_.front());
        retry_order_.pop_front();
      }
    }
    // A counter that starts afresh, after a restart or eviction, resumes from the count in the
    // stanza: 2 gives retry 3, while 4 gives 5, which is over the limit.
    if (retry == 1 && stanza_count > 0) {
      retry = static_cast<int>(stanza_count) + 1;
      message_retries_[id] = retry;
    }
  }
  if (retry > kMaxRetryReceipts) {
    client_.Log->Warnf("Not sending any more retry receipts for %s", id);
    return;
  }
  // Runs only when this is the first attempt by both counts, as a positive stanza count has
  // already raised retry above 1.
  if (retry == 1 && client_.RequestMessageFromPhoneHook) {
    client_.RequestMessageFromPhoneHook(ctx, info, client_.SynchronousAck);
  }

  binary::AttrMap attrs;
  attrs["id"] = id;
  attrs["type"] = std::string("retry");
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) attrs["to"] = it->second;
  CopyAttr(node, attrs, "recipient");
  CopyAttr(node, attrs, "participant");
  if (info.IsFromMe && info.Type == "peer_msg") attrs["category"] = std::string("peer");

  binary::AttrMap retry_attrs;
  retry_attrs["count"] = std::to_string(retry);
  retry_attrs["id"] = id;
  CopyAttr(node, retry_attrs, "t");
  retry_attrs["v"] = std::string("1");
  Nodes content;
  content.push_back(Node{"retry", std::move(retry_attrs), {}});
  content.push_back(BytesNode("registration", BigEndian32(client_.Store->RegistrationID)));
  const bool wants_keys = retry > 1 || force_include_identity;
  // The budget is keyed by the sender without its device part, so the sender's devices share it.
  // Take() isn't reached when no keys are wanted, so a plain first retry costs nothing. Once the
  // budget is spent, the receipt still goes out, just without keys.
  if (wants_keys && !retry_prekeys_.Take(info.Sender.ToNonAD().String(), access_.Clock()->Now())) {
    client_.Log->Warnf("Sending retry receipt for %s without keys: %s used up its fresh prekeys for now", id,
                       info.Sender.ToNonAD());
  } else if (wants_keys) {
    auto keys = retryKeys(ctx);
    if (!keys) {
      // An account that can't be serialized cancels the receipt, whereas a prekey failure only
      // leaves out the keys.
      if (Is(keys.error(), kErrAccountMarshal)) {
        client_.Log->Errorf("Failed to marshal account info: %v", keys.error());
        return;
      }
      client_.Log->Errorf("Failed to get prekey for retry receipt: %v", keys.error());
    } else {
      content.push_back(std::move(*keys));
    }
  }
  if (auto sent = access_.SendNode(ctx, Node{"receipt", std::move(attrs), std::move(content)}); !sent) {
    client_.Log->Errorf("Failed to send retry receipt for %s: %v", id, sent.error());
  }
}

}  // namespace kestrel::receive
