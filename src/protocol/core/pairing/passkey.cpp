// ADV secret rotation and the passkey notifications of Pairing.
#include "base/crypto.h"
#include "base/encoding.h"
#include "protocol/core/pairing/pairing.h"
#include "protocol/core/types/webauthn.h"

namespace kestrel::pairing {

using binary::Node;

void Pairing::rotateADVSecret() {
  auto fresh = crypto::RandomBytes(32);
  if (!fresh) {
    host_.Log()->Errorf("Failed to rotate ADV secret: %v", fresh.error());
    return;
  }
  Bytes old_secret = AdvSecret();
  std::string new_text = Base64Encode(*fresh);
  ReplaceAdvSecret(std::move(*fresh));
  host_.DispatchEvent(events::RotateADVSecret{Base64Encode(old_secret), std::move(new_text)});
}

void Pairing::handlePasskeyPrologue(const Context& ctx, const Node& node) {
  types::JID from = node.AttrGetter().OptionalJIDOrEmpty("from");
  if (from != types::kServerJID) {
    host_.Log()->Warnf("Ignoring passkey notification from non-server JID %s", from);
    return;
  }
  auto parse = [](const Node& n) -> Result<types::WebAuthnPublicKey> {
    const Node* options = n.FindChildByTag({"passkey_request_options"});
    const binary::Value* content = options != nullptr ? &options->Content : nullptr;
    const Bytes* bytes = content != nullptr ? std::get_if<Bytes>(content) : nullptr;
    const std::string* text = content != nullptr ? std::get_if<std::string>(content) : nullptr;
    if (bytes == nullptr && text == nullptr) {
      return Fail(Errorf("unexpected content type %s for <passkey_request_options> node",
                         content != nullptr ? binary::ValueTypeName(*content) : std::string("<nil>")));
    }
    auto key = types::ParseWebAuthnPublicKey(bytes != nullptr ? AsText(*bytes) : std::string_view(*text));
    if (!key) return Fail(Errorf("failed to unmarshal <passkey_request_options> content: %w", key.error()));
    return key;
  };
  auto key = parse(node);
  if (!key) {
    host_.Log()->Warnf("Failed to parse passkey notification: %v", key.error());
    core::InfoQuery q;
    q.Namespace = "md";
    q.Type = std::string(core::kIQGet);
    q.To = types::kServerJID;
    q.Content = binary::Nodes{Node{"passkey_request_options", {}, {}}};
    auto answer = host_.SendIQ(ctx, std::move(q));
    Result<types::WebAuthnPublicKey> fetched = answer ? parse(*answer) : Result<types::WebAuthnPublicKey>(Fail(answer.error()));
    if (!fetched) {
      host_.Log()->Warnf("Failed to fetch passkey options: %v", fetched.error());
      events::PairPasskeyError ev;
      ev.Error = Errorf("failed to parse passkey notification: %w (fetching key also failed: %v)", key.error(),
                        fetched.error());
      ev.Continuation = false;
      host_.DispatchEvent(ev);
      return;
    }
    host_.Log()->Infof("Successfully fetched passkey options after failing to parse notification");
    key = std::move(fetched);
  }
  Bytes adv = AdvSecret();
  auto handoff = crypto::HkdfSha256(adv, {}, AsBytes("shortcake-passkey-handoff-v1"), 32);
  auto fresh = crypto::RandomBytes(32);
  if (!handoff || !fresh) {
    host_.Log()->Errorf("Failed to derive passkey hand-off key");
    return;
  }
  auto record = std::make_shared<PasskeyHandoffKey>();
  record->hmac = std::move(*handoff);
  record->ts = host_.Clock()->WallNow();
  {
    std::lock_guard<std::mutex> g(mu_);
    passkey_handoff_key_ = std::move(record);
  }
  ReplaceAdvSecret(std::move(*fresh));
  events::PairPasskeyRequest ev;
  ev.PublicKey = std::move(*key);
  host_.DispatchEvent(ev);
}

void Pairing::handlePasskeyContinuation(const Context& ctx, const Node& node) {
  types::JID from = node.AttrGetter().OptionalJIDOrEmpty("from");
  if (from != types::kServerJID) {
    host_.Log()->Warnf("Ignoring passkey continuation notification from non-server JID %s", from);
    return;
  }
  // This client never starts a passkey linking, so there is never a cache to continue.
  Error err = Error::New("received passkey continuation notification without a linking cache");
  host_.Log()->Warnf("Failed to handle passkey continuation notification: %v", err);
  events::PairPasskeyError ev;
  ev.Error = err;
  ev.Continuation = true;
  host_.DispatchEvent(ev);
}

}  // namespace kestrel::pairing
