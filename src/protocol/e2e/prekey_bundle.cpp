#include "protocol/e2e/prekey_bundle.h"

#include <algorithm>

#include "protocol/e2e/crypto_provider.h"
#include "protocol/e2e/signal_keys.h"

extern "C" {
#include <session_pre_key.h>
}

namespace kestrel::e2e {
namespace {

using binary::Node;
using binary::Nodes;

Node BytesNode(std::string tag, Bytes content) {
  Node n;
  n.Tag = std::move(tag);
  n.Content = std::move(content);
  return n;
}

Bytes BigEndian(uint32_t v, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

template <size_t N>
std::array<uint8_t, N> ToArray(const Bytes& b) {
  std::array<uint8_t, N> out{};
  std::copy_n(b.begin(), N, out.begin());
  return out;
}

}  // namespace

Result<SignalPtr<session_pre_key_bundle>> ToSignalBundle(const PreKeyBundle& bundle) {
  SignalPtr<ec_public_key> prekey;
  if (bundle.PreKeyPub) {
    auto decoded = DecodePublicKey(*bundle.PreKeyPub);
    if (!decoded) return Fail(decoded.error());
    prekey = std::move(*decoded);
  }
  auto signed_prekey = DecodePublicKey(bundle.SignedPreKeyPub);
  if (!signed_prekey) return Fail(signed_prekey.error());
  auto identity = DecodePublicKey(bundle.IdentityKey);
  if (!identity) return Fail(identity.error());
  session_pre_key_bundle* raw = nullptr;
  int rc = session_pre_key_bundle_create(&raw, bundle.RegistrationID, static_cast<int>(bundle.DeviceID),
                                         bundle.PreKeyID.value_or(0), prekey.get(), bundle.SignedPreKeyID,
                                         signed_prekey->get(), bundle.SignedPreKeySignature.data(),
                                         bundle.SignedPreKeySignature.size(), identity->get());
  if (rc < 0) return Fail(SignalError("failed to create prekey bundle", rc));
  return Adopt(raw);
}

Node preKeyToNode(const store::PreKey& key) {
  Node n;
  n.Tag = key.Signature ? "skey" : "key";
  Nodes children;
  children.push_back(BytesNode("id", BigEndian(key.KeyID, 3)));
  children.push_back(BytesNode("value", Bytes(key.KeyPair.Pub.begin(), key.KeyPair.Pub.end())));
  if (key.Signature) children.push_back(BytesNode("signature", Bytes(key.Signature->begin(), key.Signature->end())));
  n.Content = std::move(children);
  return n;
}

Nodes preKeyUploadContent(const store::Device& device, const std::vector<store::PreKey>& keys) {
  Nodes list;
  list.reserve(keys.size());
  for (const auto& k : keys) list.push_back(preKeyToNode(k));
  Node list_node;
  list_node.Tag = "list";
  list_node.Content = std::move(list);
  Nodes content;
  content.push_back(BytesNode("registration", BigEndian(device.RegistrationID, 4)));
  content.push_back(BytesNode("type", Bytes{kPreKeyUploadKeyType}));
  content.push_back(BytesNode("identity", Bytes(device.IdentityKey.Pub.begin(), device.IdentityKey.Pub.end())));
  content.push_back(std::move(list_node));
  content.push_back(preKeyToNode(device.SignedPreKey));
  return content;
}

Result<store::PreKey> nodeToPreKey(const Node& node) {
  store::PreKey key;
  const Node* id = node.FindChildByTag({"id"});
  if (id == nullptr) return Fail(Error::New("prekey node doesn't contain ID tag"));
  const Bytes* id_bytes = std::get_if<Bytes>(&id->Content);
  if (id_bytes == nullptr) {
    return Fail(Errorf("prekey ID has unexpected content (%s)", binary::ValueTypeName(id->Content)));
  }
  if (id_bytes->size() != 3) {
    return Fail(Errorf("prekey ID has unexpected number of bytes (%d, expected 3)", id_bytes->size()));
  }
  key.KeyID = (uint32_t{(*id_bytes)[0]} << 16) | (uint32_t{(*id_bytes)[1]} << 8) | uint32_t{(*id_bytes)[2]};

  const Node* value = node.FindChildByTag({"value"});
  if (value == nullptr) return Fail(Error::New("prekey node doesn't contain value tag"));
  const Bytes* pub = std::get_if<Bytes>(&value->Content);
  if (pub == nullptr) {
    return Fail(Errorf("prekey value has unexpected content (%s)", binary::ValueTypeName(value->Content)));
  }
  if (pub->size() != 32) {
    return Fail(Errorf("prekey value has unexpected number of bytes (%d, expected 32)", pub->size()));
  }
  key.KeyPair.Pub = ToArray<32>(*pub);

  if (node.Tag == "skey") {
    const Node* sig = node.FindChildByTag({"signature"});
    if (sig == nullptr) return Fail(Error::New("prekey node doesn't contain signature tag"));
    const Bytes* sig_bytes = std::get_if<Bytes>(&sig->Content);
    if (sig_bytes == nullptr) {
      return Fail(Errorf("prekey signature has unexpected content (%s)", binary::ValueTypeName(sig->Content)));
    }
    if (sig_bytes->size() != 64) {
      return Fail(Errorf("prekey signature has unexpected number of bytes (%d, expected 64)", sig_bytes->size()));
    }
    key.Signature = ToArray<64>(*sig_bytes);
  }
  return key;
}

Result<PreKeyBundle> nodeToPreKeyBundle(uint32_t device_id, const Node& node) {
  if (const Node* err = node.FindChildByTag({"error"}); err != nullptr) {
    return Fail(Errorf("got error getting prekeys: %s", err->String()));
  }
  const Node* reg = node.FindChildByTag({"registration"});
  const Bytes* reg_bytes = reg != nullptr ? std::get_if<Bytes>(&reg->Content) : nullptr;
  if (reg_bytes == nullptr || reg_bytes->size() != 4) return Fail(Error::New("invalid registration ID in prekey response"));

  const Node* keys = node.FindChildByTag({"keys"});
  const Node& container = keys != nullptr ? *keys : node;

  const Node* identity = container.FindChildByTag({"identity"});
  const Bytes* identity_bytes = identity != nullptr ? std::get_if<Bytes>(&identity->Content) : nullptr;
  if (identity_bytes == nullptr || identity_bytes->size() != 32) {
    return Fail(Error::New("invalid identity key in prekey response"));
  }

  PreKeyBundle bundle;
  bundle.RegistrationID = (uint32_t{(*reg_bytes)[0]} << 24) | (uint32_t{(*reg_bytes)[1]} << 16) |
                          (uint32_t{(*reg_bytes)[2]} << 8) | uint32_t{(*reg_bytes)[3]};
  bundle.DeviceID = device_id;
  bundle.IdentityKey = ToArray<32>(*identity_bytes);

  if (const Node* one_time = container.FindChildByTag({"key"}); one_time != nullptr) {
    auto pk = nodeToPreKey(*one_time);
    if (!pk) return Fail(Errorf("invalid prekey in prekey response: %w", pk.error()));
    bundle.PreKeyID = pk->KeyID;
    bundle.PreKeyPub = pk->KeyPair.Pub;
  }

  const Node* skey = container.FindChildByTag({"skey"});
  auto spk = nodeToPreKey(skey != nullptr ? *skey : Node{"skey", {}, {}});
  if (!spk) return Fail(Errorf("invalid signed prekey in prekey response: %w", spk.error()));
  bundle.SignedPreKeyID = spk->KeyID;
  bundle.SignedPreKeyPub = spk->KeyPair.Pub;
  bundle.SignedPreKeySignature = *spk->Signature;
  return bundle;
}

}  // namespace kestrel::e2e
