/*
 * Turns the server's pairing requests into QR texts, device state and events, and holds the
 * settings the pairing flows read. A pair-device request is acknowledged and its refs become one
 * QR event. A pair-success request is unpacked here, then handed to a host task that runs
 * handlePair and ends in a PairSuccess or PairError event. mu_ guards the settings, the callback
 * and the cached pointers, and is released before the host is called.
 */
#include "protocol/core/pairing/pairing.h"

#include "protocol/core/pairing/qr_data.h"

namespace kestrel::pairing {

using binary::Node;
using binary::Nodes;

void Pairing::SetQRClientType(std::string code) {
  std::lock_guard<std::mutex> g(mu_);
  qr_client_type_ = std::move(code);
}

void Pairing::SetPlatform(int device_props_platform_type, int user_agent_platform) {
  std::lock_guard<std::mutex> g(mu_);
  platform_type_ = device_props_platform_type;
  user_agent_platform_ = user_agent_platform;
}

void Pairing::SetPrePairCallback(PrePairCallbackFn fn) {
  std::lock_guard<std::mutex> g(mu_);
  pre_pair_ = std::move(fn);
}

// Returns nullptr before the first successful PairPhone. The shared pointer keeps the snapshot
// alive for its holder even when a newer request replaces it.
std::shared_ptr<const PhoneLinkingCache> Pairing::phoneLinkingCache() const {
  std::lock_guard<std::mutex> g(mu_);
  return phone_linking_cache_;
}

std::shared_ptr<const PasskeyHandoffKey> Pairing::passkeyHandoffKey() const {
  std::lock_guard<std::mutex> g(mu_);
  return passkey_handoff_key_;
}

// Empty when there is no device, so callers need no separate check.
Bytes Pairing::AdvSecret() const {
  auto device = host_.Device();
  return device ? device->GetAdvSecretKey() : Bytes();
}

void Pairing::ReplaceAdvSecret(Bytes secret) {
  if (auto device = host_.Device()) device->SetAdvSecretKey(std::move(secret));
}

std::string Pairing::makeQRData(ByteView ref) {
  std::string client_type;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A type set by SetQRClientType wins over the derived one. Both platform numbers are read
    // under the lock that SetPlatform writes them under, so they belong together.
    client_type = qr_client_type_.empty() ? DefaultQRClientType(platform_type_, user_agent_platform_) : qr_client_type_;
  }
  auto device = host_.Device();
  if (!device) return {};
  // The qualifier is needed: inside the class a plain makeQRData would name this member, not the
  // free function.
  return pairing::makeQRData(ref, device->NoiseKey.Pub, device->IdentityKey.Pub, AdvSecret(), client_type);
}

// Acknowledges first, then builds the codes. A failed acknowledgement is only logged, and the QR
// event still goes out.
void Pairing::handlePairDevice(const Context& ctx, const Node& node) {
  host_.SetPaired(false);
  auto ag = node.AttrGetter();
  Node ack;
  ack.Tag = "iq";
  ack.Attrs["to"] = ag.OptionalJIDOrEmpty("from");
  ack.Attrs["id"] = ag.OptionalString("id");
  ack.Attrs["type"] = std::string("result");
  if (auto st = host_.SendNode(ctx, ack); !st) {
    host_.Log()->Warnf("Failed to send acknowledgement for pair-device request: %v", st.error());
  }

  events::QR qr;
  const Node* pair_device = node.FindChildByTag({"pair-device"});
  if (pair_device != nullptr) {
    const Nodes& children = pair_device->GetChildren();
    for (size_t i = 0; i < children.size(); ++i) {
      const Node& child = children[i];
      if (child.Tag != "ref") {
        host_.Log()->Warnf("pair-device node contains unexpected child tag %s at index %d", child.Tag, i);
        // Skips the child but keeps the rest: children ref, x, ref give two codes and one warning
        // for index 1.
        continue;
      }
      const Bytes* ref = std::get_if<Bytes>(&child.Content);
      if (ref == nullptr) {
        host_.Log()->Warnf("pair-device node contains unexpected child content type %s at index %d",
                           binary::ValueTypeName(child.Content), i);
        continue;
      }
      qr.Codes.push_back(makeQRData(*ref));
    }
  }
  // Dispatched even without a pair-device child, with an empty list of codes.
  host_.DispatchEvent(qr);
}

void Pairing::handlePairSuccess(const Context& ctx, const Node& node) {
  auto ag = node.AttrGetter();
  auto server_time = ag.OptionalUnixTime("t");
  // A default timestamp stands for a missing "t"; the offset then keeps its previous value.
  if (server_time != binary::Timestamp{}) {
    auto diff = std::chrono::duration_cast<std::chrono::milliseconds>(server_time - host_.Clock()->WallNow());
    // Server time minus local time, rounded to the nearest second with halves away from zero,
    // since integer division alone would truncate: 1499 ms gives 1, 1500 gives 2 and -1500 gives
    // -2.
    host_.SetServerTimeOffset(std::chrono::seconds((diff.count() + (diff.count() >= 0 ? 500 : -500)) / 1000));
  }
  PairSuccessData data;
  data.request_id = ag.OptionalString("id");
  const Node empty;
  const Node* success = node.FindChildByTag({"pair-success"});
  // With an empty node in place of a missing pair-success, the lookups below find nothing and the
  // fields stay empty, which leaves the decision to handlePair.
  if (success == nullptr) success = &empty;
  if (const Node* n = success->FindChildByTag({"device-identity"})) {
    if (const Bytes* b = std::get_if<Bytes>(&n->Content)) data.device_identity = *b;
  }
  if (const Node* n = success->FindChildByTag({"biz"})) data.business_name = n->AttrGetter().OptionalString("name");
  if (const Node* n = success->FindChildByTag({"device"})) {
    auto dag = n->AttrGetter();
    data.jid = dag.OptionalJIDOrEmpty("jid");
    data.lid = dag.OptionalJIDOrEmpty("lid");
  }
  if (const Node* n = success->FindChildByTag({"platform"})) data.platform = n->AttrGetter().OptionalString("name");
  auto props = std::make_shared<WACompanionReg::ClientPairingProps>();
  if (const Node* n = success->FindChildByTag({"client-props"})) {
    const Bytes* b = std::get_if<Bytes>(&n->Content);
    // Bad props do not stop the pairing: they are only reported to the event's receiver, and the
    // pointer is never null.
    if (b == nullptr || !props->ParseFromArray(b->data(), static_cast<int>(b->size()))) {
      host_.Log()->Warnf(
          "Failed to parse client pairing props: %v",
          Error::New(b == nullptr ? "unexpected content type" : "proto: cannot parse invalid wire-format data"));
    }
  }

  // The task owns its data, so it does not depend on node after this method returns. It holds this
  // as a plain pointer, so the Pairing must outlive the host's tasks.
  host_.Go("pair device", [this, data = std::move(data), props](const Context& task_ctx) {
    auto st = handlePair(task_ctx, data);
    if (!st) {
      host_.Log()->Errorf("Failed to pair device: %v", st.error());
      // Comes after handlePair, whose roll-back may still need the connection to send the pair
      // error.
      host_.Disconnect();
      host_.DispatchEvent(events::PairError{data.jid, data.lid, data.business_name, data.platform, props, st.error()});
      return;
    }
    host_.Log()->Infof("Successfully paired %s", data.jid);
    host_.Go("unified session after pairing", [this](const Context&) { host_.SendUnifiedSession(); });
    host_.DispatchEvent(events::PairSuccess{data.jid, data.lid, data.business_name, data.platform, props});
  });
}

// The id is that of the request being refused, which lets the server match the error to it. A
// failed send is only logged, as this is already the failure path.
void Pairing::sendPairError(const Context& ctx, const std::string& id, int code, const std::string& text) {
  Node err;
  err.Tag = "error";
  err.Attrs["code"] = static_cast<int64_t>(code);
  err.Attrs["text"] = text;
  Node iq;
  iq.Tag = "iq";
  iq.Attrs["to"] = types::kServerJID;
  iq.Attrs["type"] = std::string("error");
  iq.Attrs["id"] = id;
  iq.Content = Nodes{std::move(err)};
  if (auto st = host_.SendNode(ctx, iq); !st) host_.Log()->Errorf("Failed to send pair error node: %v", st.error());
}

}  // namespace kestrel::pairing
