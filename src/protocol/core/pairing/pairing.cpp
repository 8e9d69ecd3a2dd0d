#include "protocol/core/pairing/pairing.h"

#include "base/encoding.h"
#include "protocol/core/errors.h"
#include "protocol/core/pairing/adv_signature.h"
#include "protocol/core/pairing/pair_errors.h"
#include "protocol/core/pairing/qr_data.h"
#include "waAdv/WAAdv.pb.h"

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

std::shared_ptr<const PhoneLinkingCache> Pairing::phoneLinkingCache() const {
  std::lock_guard<std::mutex> g(mu_);
  return phone_linking_cache_;
}

std::shared_ptr<const PasskeyHandoffKey> Pairing::passkeyHandoffKey() const {
  std::lock_guard<std::mutex> g(mu_);
  return passkey_handoff_key_;
}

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
    client_type = qr_client_type_.empty() ? DefaultQRClientType(platform_type_, user_agent_platform_) : qr_client_type_;
  }
  auto device = host_.Device();
  if (!device) return {};
  return pairing::makeQRData(ref, device->NoiseKey.Pub, device->IdentityKey.Pub, AdvSecret(), client_type);
}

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
  host_.DispatchEvent(qr);
}

void Pairing::handlePairSuccess(const Context& ctx, const Node& node) {
  auto ag = node.AttrGetter();
  auto server_time = ag.OptionalUnixTime("t");
  if (server_time != binary::Timestamp{}) {
    auto diff = std::chrono::duration_cast<std::chrono::milliseconds>(server_time - host_.Clock()->WallNow());
    host_.SetServerTimeOffset(std::chrono::seconds((diff.count() + (diff.count() >= 0 ? 500 : -500)) / 1000));
  }
  PairSuccessData data;
  data.request_id = ag.OptionalString("id");
  const Node empty;
  const Node* success = node.FindChildByTag({"pair-success"});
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
    if (b == nullptr || !props->ParseFromArray(b->data(), static_cast<int>(b->size()))) {
      host_.Log()->Warnf(
          "Failed to parse client pairing props: %v",
          Error::New(b == nullptr ? "unexpected content type" : "proto: cannot parse invalid wire-format data"));
    }
  }

  host_.Go("pair device", [this, data = std::move(data), props](const Context& task_ctx) {
    auto st = handlePair(task_ctx, data);
    if (!st) {
      host_.Log()->Errorf("Failed to pair device: %v", st.error());
      host_.Disconnect();
      host_.DispatchEvent(events::PairError{data.jid, data.lid, data.business_name, data.platform, props, st.error()});
      return;
    }
    host_.Log()->Infof("Successfully paired %s", data.jid);
    host_.Go("unified session after pairing", [this](const Context&) { host_.SendUnifiedSession(); });
    host_.DispatchEvent(events::PairSuccess{data.jid, data.lid, data.business_name, data.platform, props});
  });
}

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

Status Pairing::handlePair(const Context& ctx, const PairSuccessData& data) {
  auto device = host_.Device();
  if (!device) return Fail(Error::New("no device to pair"));
  const std::string& id = data.request_id;

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  if (!container.ParseFromArray(data.device_identity.data(), static_cast<int>(data.device_identity.size()))) {
    sendPairError(ctx, id, 500, "internal-error");
    return Fail(Error::Make<core::PairProtoError>("failed to parse device identity container in pair success message",
                                                  Error::New("proto: cannot parse invalid wire-format data")));
  }
  if (!CheckAdvHMAC(AdvSecret(), container)) {
    host_.Log()->Warnf("Invalid HMAC from pair success message");
    sendPairError(ctx, id, 401, "hmac-mismatch");
    return Fail(kErrInvalidHMAC);
  }

  WAAdv::ADVSignedDeviceIdentity signed_identity;
  if (!signed_identity.ParseFromString(container.details())) {
    sendPairError(ctx, id, 500, "internal-error");
    return Fail(Error::Make<core::PairProtoError>("failed to parse signed device identity in pair success message",
                                                  Error::New("proto: cannot parse invalid wire-format data")));
  }
  WAAdv::ADVDeviceIdentity identity_details;
  if (!identity_details.ParseFromString(signed_identity.details())) {
    sendPairError(ctx, id, 500, "internal-error");
    return Fail(Error::Make<core::PairProtoError>("failed to parse device identity details in pair success message",
                                                  Error::New("proto: cannot parse invalid wire-format data")));
  }

  if (!verifyAccountSignature(signed_identity, device->IdentityKey, identity_details.devicetype() == WAAdv::HOSTED)) {
    sendPairError(ctx, id, 401, "signature-mismatch");
    return Fail(kErrInvalidSignature);
  }

  auto device_sig = generateDeviceSignature(signed_identity, device->IdentityKey);
  if (!device_sig) {
    sendPairError(ctx, id, 500, "internal-error");
    return Fail(Errorf("failed to generate device signature: %w", device_sig.error()));
  }
  signed_identity.set_devicesignature(std::string(device_sig->begin(), device_sig->end()));

  PrePairCallbackFn pre_pair;
  {
    std::lock_guard<std::mutex> g(mu_);
    pre_pair = pre_pair_;
  }
  if (pre_pair && !pre_pair(data.jid, data.platform, data.business_name)) {
    sendPairError(ctx, id, 500, "internal-error");
    return Fail(kErrRejectedLocally);
  }

  WAAdv::ADVSignedDeviceIdentity account = signed_identity;
  std::string account_signature_key = signed_identity.accountsignaturekey();
  signed_identity.clear_accountsignaturekey();
  std::string self_signed;
  if (!signed_identity.SerializeToString(&self_signed)) {
    sendPairError(ctx, id, 500, "internal-error");
    return Fail(Error::Make<core::PairProtoError>("failed to marshal self-signed device identity",
                                                  Error::New("proto: failed to serialize")));
  }

  // Kept so that a failed save leaves the record as it was. The fields change
  // as one step under the device's field lock: other tasks read ID and LID.
  std::optional<types::JID> old_id;
  types::JID old_lid;
  std::string old_business, old_platform;
  WAAdv::ADVSignedDeviceIdentity old_account;
  {
    auto g = device->LockFields();
    old_id = device->ID;
    old_lid = device->LID;
    old_business = device->BusinessName;
    old_platform = device->Platform;
    old_account = device->Account;
    device->Account = account;
    device->ID = data.jid;
    device->LID = data.lid;
    device->BusinessName = data.business_name;
    device->Platform = data.platform;
  }
  if (auto st = device->Save(ctx); !st) {
    {
      auto g = device->LockFields();
      device->ID = old_id;
      device->LID = old_lid;
      device->BusinessName = old_business;
      device->Platform = old_platform;
      device->Account = old_account;
    }
    sendPairError(ctx, id, 500, "internal-error");
    return Fail(Error::Make<core::PairDatabaseError>("failed to save device store", st.error()));
  }

  host_.StoreLIDPNMapping(ctx, data.lid, data.jid);

  types::JID main_device = data.lid;
  main_device.Device = 0;
  store::Key32 account_key{};
  std::copy_n(account_signature_key.begin(), std::min<size_t>(32, account_signature_key.size()), account_key.begin());
  if (auto st = device->Identities->PutIdentity(ctx, main_device.SignalAddress().String(), account_key); !st) {
    if (auto del = device->Delete(ctx); !del)
      host_.Log()->Errorf("Failed to delete device after pairing failure: %v", del.error());
    sendPairError(ctx, id, 500, "internal-error");
    return Fail(Error::Make<core::PairDatabaseError>("failed to store main device identity", st.error()));
  }

  host_.ExpectPairingDisconnect();
  host_.SetPaired(true);

  Node device_identity;
  device_identity.Tag = "device-identity";
  device_identity.Attrs["key-index"] = static_cast<int64_t>(identity_details.keyindex());
  device_identity.Content = Bytes(self_signed.begin(), self_signed.end());
  Node sign;
  sign.Tag = "pair-device-sign";
  sign.Content = Nodes{std::move(device_identity)};
  Node answer;
  answer.Tag = "iq";
  answer.Attrs["to"] = types::kServerJID;
  answer.Attrs["type"] = std::string("result");
  answer.Attrs["id"] = id;
  answer.Content = Nodes{std::move(sign)};
  if (auto st = host_.SendNode(ctx, answer); !st) {
    if (auto del = device->Delete(ctx); !del)
      host_.Log()->Errorf("Failed to delete device after pairing failure: %v", del.error());
    host_.SetPaired(false);
    return Fail(Errorf("failed to send pairing confirmation: %w", st.error()));
  }
  return Ok();
}

}  // namespace kestrel::pairing
