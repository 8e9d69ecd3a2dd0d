// The pairing-code flow of Pairing: the code request and the phone's answer.
#include "base/crypto.h"
#include "protocol/core/errors.h"
#include "protocol/core/pairing/pair_code.h"
#include "protocol/core/pairing/pairing.h"

namespace kestrel::pairing {

using binary::Node;
using binary::Nodes;

namespace {

// The parameter type picks the alternative of the content variant: Bytes here, std::string in
// TextNode. A reader that asks for Bytes with std::get_if gets nullptr for a node built by
// TextNode.
Node BytesNode(std::string tag, Bytes content) { return Node{std::move(tag), {}, std::move(content)}; }
Node TextNode(std::string tag, std::string content) { return Node{std::move(tag), {}, std::move(content)}; }

// Bytes content of a child of n, or nullptr when the child is missing.
const Bytes* ChildBytes(const Node& n, std::string_view tag, bool& present) {
  // A null result has two causes, which present tells apart: false means there is no such child,
  // true means the child is there but its content is not Bytes.
  const Node* child = n.FindChildByTag({tag});
  present = child != nullptr;
  return child != nullptr ? std::get_if<Bytes>(&child->Content) : nullptr;
}

}  // namespace

// Wraps a fresh ephemeral public key with a key derived from a random code, registers it with the
// server and keeps the private half, the code and the server's ref for handleCodePairNotification.
// Each failure returns before the cache is replaced, so an earlier pending request then stays as
// it was.
Result<std::string> Pairing::PairPhone(const Context& ctx, std::string_view phone, bool show_push_notification,
                                       std::string_view client_type, std::string_view client_display_name) {
  auto device = host_.Device();
  if (!device) return Fail(Error::New("no device to pair"));
  store::KeyPair ephemeral = store::NewKeyPair();
  auto salt = crypto::RandomBytes(32);
  auto iv = crypto::RandomBytes(16);
  // Five bytes are 40 bits and base32 spends 5 bits on a character, so the code has exactly 8
  // characters and no "=" padding.
  auto code_bytes = crypto::RandomBytes(5);
  if (!salt || !iv || !code_bytes) return Fail(Error::New("failed to read random bytes for pairing code"));
  std::string linking_code = EncodePairingCodeBase32(*code_bytes);
  // The request carries the ephemeral public key only in this wrapped form and does not contain
  // the code, which reaches the phone through the user.
  auto wrapped = WrapEphemeralKey(linking_code, *salt, *iv, ephemeral.Pub);
  if (!wrapped) return Fail(wrapped.error());

  // A number rejected here ends the call before any request goes out.
  auto number = NormalizePhoneNumber(phone);
  if (!number) return Fail(number.error());
  types::JID jid(*number, std::string(types::kDefaultUserServer));

  Node reg;
  reg.Tag = "link_code_companion_reg";
  reg.Attrs["jid"] = jid;
  reg.Attrs["stage"] = std::string("companion_hello");
  reg.Attrs["should_show_push_notification"] = std::string(show_push_notification ? "true" : "false");
  reg.Content = Nodes{
      BytesNode("link_code_pairing_wrapped_companion_ephemeral_pub", std::move(*wrapped)),
      BytesNode("companion_server_auth_key_pub", Bytes(device->NoiseKey.Pub.begin(), device->NoiseKey.Pub.end())),
      TextNode("companion_platform_id", std::string(client_type)),
      TextNode("companion_platform_display", std::string(client_display_name)),
      BytesNode("link_code_pairing_nonce", Bytes{0}),
  };
  core::InfoQuery q;
  q.Namespace = "md";
  q.Type = std::string(core::kIQSet);
  q.To = types::kServerJID;
  q.Content = Nodes{std::move(reg)};
  auto answer = host_.SendIQ(ctx, std::move(q));
  if (!answer) return Fail(answer.error());

  auto ref_node = answer->GetOptionalChildByTag("link_code_companion_reg", "link_code_pairing_ref");
  if (!ref_node) return Fail(core::NewElementMissingError("link_code_pairing_ref", "code link registration response"));
  const Bytes* ref = std::get_if<Bytes>(&ref_node->Content);
  if (ref == nullptr) {
    return Fail(Errorf("unexpected type %s in content of link_code_pairing_ref tag", binary::ValueTypeName(ref_node->Content)));
  }
  // The cache is filled completely before it is published and is const from then on, so holders of
  // the pointer can read it without mu_.
  auto cache = std::make_shared<PhoneLinkingCache>();
  cache->jid = jid;
  cache->keyPair = ephemeral;
  cache->linkingCode = linking_code;
  cache->pairingRef = ToString(*ref);
  {
    // Published before the code is returned, so the pending request can be found by the time the
    // user types the code. A second PairPhone replaces it, and an answer to the first then fails
    // the ref check.
    std::lock_guard<std::mutex> g(mu_);
    phone_linking_cache_ = std::move(cache);
  }
  // The dash is for display only: "ABCD1234" is shown as "ABCD-1234", while the cache keeps the
  // undashed text from which the key was derived.
  return FormatPairingCode(linking_code);
}

// Second half of the flow: matches the phone's answer to the cached request, lets
// ComputeCompanionFinish do the key work, installs the resulting ADV secret and sends the sealed
// bundle.
Status Pairing::handleCodePairNotification(const Context& ctx, const Node& node) {
  const Node* reg = node.FindChildByTag({"link_code_companion_reg"});
  if (reg == nullptr) return Fail(core::NewElementMissingError("link_code_companion_reg", "notification"));
  auto cache = phoneLinkingCache();
  if (!cache) return Fail(Error::New("received code pair notification without a pending pairing"));
  auto device = host_.Device();
  if (!device) return Fail(Error::New("no device to pair"));

  host_.SetPaired(false);
  bool present = false;
  const Bytes* ref = ChildBytes(*reg, "link_code_pairing_ref", present);
  // The ref ties the answer to the pending request, so an answer to a request replaced since is
  // refused before any key is derived.
  if (ref == nullptr || ToString(*ref) != cache->pairingRef) {
    return Fail(Error::New("pairing ref mismatch in code pair notification"));
  }
  const Bytes* wrapped = ChildBytes(*reg, "link_code_pairing_wrapped_primary_ephemeral_pub", present);
  if (wrapped == nullptr) {
    return Fail(core::NewElementMissingError("link_code_pairing_wrapped_primary_ephemeral_pub", "notification"));
  }
  // The minimum is salt 32 + IV 16 + key 32 = 80 bytes; 79 fails here with the length in the
  // error.
  if (wrapped->size() < kWrappedEphemeralKeySize) {
    return Fail(Errorf("unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: %d", wrapped->size()));
  }
  const Bytes* primary_identity = ChildBytes(*reg, "primary_identity_pub", present);
  if (primary_identity == nullptr) return Fail(core::NewElementMissingError("primary_identity_pub", "notification"));

  CompanionFinishInput in;
  in.ephemeral = cache->keyPair;
  in.linking_code = cache->linkingCode;
  in.wrapped_primary_ephemeral = *wrapped;
  in.primary_identity_pub = *primary_identity;
  in.identity = device->IdentityKey;
  auto adv_random = crypto::RandomBytes(32);
  auto bundle_salt = crypto::RandomBytes(32);
  auto bundle_nonce = crypto::RandomBytes(12);
  // All three reads are checked before any result is used, so a failure leaves the device's ADV
  // secret unchanged.
  if (!adv_random || !bundle_salt || !bundle_nonce) return Fail(Error::New("failed to read random bytes for code pairing"));
  in.adv_random = std::move(*adv_random);
  in.bundle_salt = std::move(*bundle_salt);
  in.bundle_nonce = std::move(*bundle_nonce);
  auto finish = ComputeCompanionFinish(in);
  if (!finish) return Fail(finish.error());
  // The new secret must be in place before the bundle goes out, because verifyPairing checks the
  // later pair-success HMAC with whatever secret the device holds then. A failed send does not
  // bring the old one back.
  ReplaceAdvSecret(std::move(finish->adv_secret));

  Node finish_reg;
  finish_reg.Tag = "link_code_companion_reg";
  finish_reg.Attrs["jid"] = cache->jid;
  finish_reg.Attrs["stage"] = std::string("companion_finish");
  finish_reg.Content = Nodes{
      BytesNode("link_code_pairing_wrapped_key_bundle", std::move(finish->wrapped_key_bundle)),
      BytesNode("companion_identity_public", Bytes(device->IdentityKey.Pub.begin(), device->IdentityKey.Pub.end())),
      BytesNode("link_code_pairing_ref", *ref),
  };
  core::InfoQuery q;
  q.Namespace = "md";
  q.Type = std::string(core::kIQSet);
  q.To = types::kServerJID;
  q.Content = Nodes{std::move(finish_reg)};
  auto answer = host_.SendIQ(ctx, std::move(q));
  // Only failure matters here, the answer's content is not read. Ok means that the bundle was
  // delivered, not that the device is linked: that happens in handlePairSuccess.
  if (!answer) return Fail(answer.error());
  return Ok();
}

}  // namespace kestrel::pairing
