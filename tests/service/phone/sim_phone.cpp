/*
 * Plays the primary phone's half of device linking. A ScannedCompanion comes either from ScanQR or
 * from AnswerCompanionHello, EnterCode and CheckCompanionFinish called in that order; PairSuccess
 * then signs it into the account and CheckPairDeviceSign verifies the companion's reply. The code
 * stages hand the ref and keys to each other through members, so a phone has one code pairing
 * pending at a time, while the other steps are const and use only the account key, the key index
 * and their arguments. Nothing here locks; a phone shared between threads needs its holder's
 * mutex.
 */
#include "tests/service/phone/sim_phone.h"

#include <algorithm>
#include <chrono>

#include "base/crypto.h"
#include "base/encoding.h"
#include "waAdv/WAAdv.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace kestrel::sim {

using binary::Node;
using binary::Nodes;

namespace {

// Each prefix opens the bytes to be signed and marks their purpose, so an account signature cannot
// pass as a device signature. The hosted prefix also goes in front of the HMAC input.
const Bytes kAccountPrefix = {0x06, 0x00};
const Bytes kDevicePrefix = {0x06, 0x01};
const Bytes kHostedPrefix = {0x06, 0x05};
// Both sides must use the same count, or the same typed code gives them different keys.
constexpr int kCodeIterations = 131072;

Bytes Cat(std::initializer_list<ByteView> parts) { return Concat(parts); }

// Shorter input is filled up with zeros and longer input is cut at 32 bytes without an error, so
// callers check the length beforehand where it can vary.
Key32 ToKey(ByteView b) {
  Key32 k{};
  std::copy_n(b.begin(), std::min<size_t>(32, b.size()), k.begin());
  return k;
}

// Gives null both when the child is absent and when its content is not bytes. The pointer leads
// into n and is valid only as long as that node is.
const Bytes* ChildBytes(const Node& n, std::string_view tag) {
  const Node* c = n.FindChildByTag({tag});
  return c != nullptr ? std::get_if<Bytes>(&c->Content) : nullptr;
}

std::string TextOf(const binary::Value& v) { return binary::ValueText(v); }

// Serves both directions in EnterCode: with the companion's salt to unwrap its key, and with a
// fresh salt to wrap the phone's.
Result<Bytes> CodeKey(std::string_view code, ByteView salt) {
  return crypto::Pbkdf2Sha256(AsBytes(code), salt, kCodeIterations, 32);
}

}  // namespace

SimPhone::SimPhone() : SimPhone(*NewCurveKeyPair(), 1) {}
SimPhone::SimPhone(CurveKeyPair account, uint32_t key_index) : account_(account), key_index_(key_index) {}

Result<ScannedCompanion> SimPhone::ScanQR(std::string_view text, ByteView handshake_static,
                                          ByteView registration_identity) const {
  if (text.substr(0, kPhoneLinkPrefix.size()) != kPhoneLinkPrefix) return Fail(Error::New("not a linked-devices link"));
  std::string_view rest = text.substr(kPhoneLinkPrefix.size());
  std::vector<std::string_view> fields;
  // Splits at each comma and keeps empty fields, so "a,,b" gives three. When no comma is left,
  // substr up to npos takes the remainder as the last field.
  while (true) {
    size_t comma = rest.find(',');
    fields.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Base64 has no comma, so the keys cannot disturb the count. The fields are still views into
  // text and are copied only when out is filled.
  if (fields.size() != 5) return Fail(Errorf("QR text has %d fields, want 5", fields.size()));
  auto noise = Base64Decode(fields[1]);
  auto identity = Base64Decode(fields[2]);
  auto adv = Base64Decode(fields[3]);
  if (!noise || !identity || !adv || noise->size() != 32 || identity->size() != 32 || adv->size() != 32) {
    return Fail(Error::New("QR text keys are not 32-byte padded base64"));
  }
  // The four-iterator form of std::equal compares lengths too, so an empty or short static key is
  // refused rather than matched as a prefix.
  if (!std::equal(noise->begin(), noise->end(), handshake_static.begin(), handshake_static.end())) {
    return Fail(Error::New("QR noise key is not the handshake's static key"));
  }
  if (!std::equal(identity->begin(), identity->end(), registration_identity.begin(), registration_identity.end())) {
    return Fail(Error::New("QR identity key is not the registration payload's"));
  }
  ScannedCompanion out;
  out.ref = std::string(fields[0]);
  out.noise_pub = ToKey(*noise);
  out.identity_pub = ToKey(*identity);
  out.adv_secret = *adv;
  out.client_type = std::string(fields[4]);
  return out;
}

Result<Node> SimPhone::PairSuccess(const ScannedCompanion& companion, const PairSuccessOptions& o,
                                   std::string request_id) const {
  // With hosted_without_prefix the identity still says HOSTED, but the signature uses the ordinary
  // account prefix and the HMAC has none.
  const bool prefixed_hosted = o.hosted && !o.hosted_without_prefix;
  WAAdv::ADVDeviceIdentity details;
  // One random byte plus one gives a raw id from 1 to 256, never zero.
  details.set_rawid(static_cast<uint32_t>(RandomBytes(4)[0]) + 1);
  details.set_timestamp(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  details.set_keyindex(key_index_);
  if (o.hosted) {
    details.set_accounttype(WAAdv::HOSTED);
    details.set_devicetype(WAAdv::HOSTED);
  }
  WAAdv::ADVSignedDeviceIdentity signed_identity;
  signed_identity.set_details(details.SerializeAsString());
  // Signs the serialized details exactly as they are sent, since encoding them anew might give
  // other bytes. The companion's identity key is part of the message, which ties the signature to
  // this one device.
  Bytes message = Cat({prefixed_hosted ? ByteView(kHostedPrefix) : ByteView(kAccountPrefix),
                       AsBytes(signed_identity.details()), companion.identity_pub});
  auto sig = CurveSign(account_.priv, message);
  if (!sig) return Fail(sig.error());
  // Flipped before the identity is serialized into the container, so the HMAC covers the damaged
  // signature and still matches; only the signature check fails.
  if (o.bad_account_signature) (*sig)[7] ^= 0x01;
  signed_identity.set_accountsignaturekey(std::string(account_.pub.begin(), account_.pub.end()));
  signed_identity.set_accountsignature(std::string(sig->begin(), sig->end()));

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.set_details(signed_identity.SerializeAsString());
  if (o.hosted) container.set_accounttype(WAAdv::HOSTED);
  // A random key breaks the HMAC alone; the account signature inside stays valid.
  Bytes key = o.hmac_with_other_secret ? RandomBytes(32) : companion.adv_secret;
  // The HMAC covers the whole signed identity, signature included. Its key is the ADV secret, so a
  // match shows that the sender obtained the secret through the QR text or the key bundle.
  auto mac = crypto::HmacSha256(
      key, Cat({prefixed_hosted ? ByteView(kHostedPrefix) : ByteView(), AsBytes(container.details())}));
  if (!mac) return Fail(mac.error());
  container.set_hmac(std::string(mac->begin(), mac->end()));
  // The explicit length 4 fixes the size of the literal. The low three bits of its first byte give
  // wire type 7, which protobuf does not define, so parsing fails before any HMAC or signature
  // check.
  std::string identity_bytes = o.garbage_identity ? std::string("\xff\xff\xff\x01", 4) : container.SerializeAsString();

  WACompanionReg::ClientPairingProps props;
  props.set_ischatdblidmigrated(true);
  props.set_issyncdpurelidsession(true);
  std::string props_bytes = props.SerializeAsString();

  Nodes children = {
      Node{"device-identity", {}, Bytes(identity_bytes.begin(), identity_bytes.end())},
      Node{"platform", {{"name", o.platform}}, {}},
      Node{"device", {{"jid", o.device_jid}, {"lid", o.lid}}, {}},
      Node{"biz", {{"name", o.business_name}}, {}},
      Node{"client-props", {}, Bytes(props_bytes.begin(), props_bytes.end())},
  };
  // server_time shifts only this "t"; the timestamp inside the signed details is always the
  // present time.
  int64_t now = o.server_time.value_or(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  return Node{"iq",
              {{"from", types::kServerJID},
               {"id", std::move(request_id)},
               {"type", std::string("set")},
               {"xmlns", std::string("md")},
               {"t", std::to_string(now)}},
              Nodes{Node{"pair-success", {}, std::move(children)}}};
}

Status SimPhone::CheckPairDeviceSign(const Node& answer, const ScannedCompanion& companion) const {
  if (answer.Tag != "iq" ||
      TextOf(answer.Attrs.count("type") ? answer.Attrs.at("type") : binary::Value{}) != "result") {
    return Fail(Errorf("pairing answer is not an iq result: %s", answer.String()));
  }
  const Node* identity = answer.FindChildByTag({"pair-device-sign", "device-identity"});
  if (identity == nullptr) return Fail(Error::New("pairing answer lacks pair-device-sign/device-identity"));
  auto it = identity->Attrs.find("key-index");
  // Compared as text, so with key index 1 the value "01" is refused.
  if (it == identity->Attrs.end() || TextOf(it->second) != std::to_string(key_index_)) {
    return Fail(Error::New("device-identity has the wrong key-index"));
  }
  const Bytes* content = std::get_if<Bytes>(&identity->Content);
  WAAdv::ADVSignedDeviceIdentity signed_identity;
  if (content == nullptr || !signed_identity.ParseFromArray(content->data(), static_cast<int>(content->size()))) {
    return Fail(Error::New("device-identity content is not a signed device identity"));
  }
  // PairSuccess put this key in, and the companion has to take it out before answering.
  if (signed_identity.has_accountsignaturekey())
    return Fail(Error::New("answer still carries the account signature key"));
  // The account key comes from this phone and not from the answer, so a device signature made for
  // another account fails. The details are used as the raw bytes received.
  Bytes message = Cat({kDevicePrefix, AsBytes(signed_identity.details()), companion.identity_pub, account_.pub});
  if (!CurveVerify(companion.identity_pub, message, AsBytes(signed_identity.devicesignature()))) {
    return Fail(Error::New("invalid device signature in pairing answer"));
  }
  return Ok();
}

Result<Node> SimPhone::AnswerCompanionHello(const Node& request) {
  const Node* reg = request.FindChildByTag({"link_code_companion_reg"});
  if (reg == nullptr) return Fail(Error::New("no link_code_companion_reg in request"));
  auto ag = reg->AttrGetter();
  if (ag.OptionalString("stage") != "companion_hello") return Fail(Error::New("not a companion_hello"));
  const Bytes* wrapped = ChildBytes(*reg, "link_code_pairing_wrapped_companion_ephemeral_pub");
  const Bytes* noise = ChildBytes(*reg, "companion_server_auth_key_pub");
  // The 80 bytes are a 32-byte salt, a 16-byte IV and the 32-byte encrypted key; EnterCode relies
  // on this size when it slices them.
  if (wrapped == nullptr || wrapped->size() != 80 || noise == nullptr || noise->size() != 32) {
    return Fail(Error::New("companion_hello lacks its wrapped key or noise key"));
  }
  const Bytes* nonce = ChildBytes(*reg, "link_code_pairing_nonce");
  // The nonce has to be exactly one zero byte; an empty one is refused as well.
  if (nonce == nullptr || *nonce != Bytes{0}) return Fail(Error::New("companion_hello has a bad nonce"));
  code_jid_ = ag.OptionalJIDOrEmpty("jid");
  // The pending keys and the ref are replaced only after the checks above, so a rejected hello
  // leaves an earlier pairing usable.
  wrapped_companion_ephemeral_ = *wrapped;
  companion_noise_ = ToKey(*noise);
  if (const Node* p = reg->FindChildByTag({"companion_platform_id"})) companion_platform_ = TextOf(p->Content);
  // A new ref for each hello means a companion_finish that belongs to an earlier one is turned
  // away.
  ref_ = "2@" + Base64Encode(RandomBytes(12));
  Node result{"iq", {{"from", types::kServerJID}, {"type", std::string("result")}}, {}};
  if (auto id = request.Attrs.find("id"); id != request.Attrs.end()) result.Attrs["id"] = id->second;
  result.Content = Nodes{
      Node{"link_code_companion_reg", {}, Nodes{Node{"link_code_pairing_ref", {}, Bytes(ref_.begin(), ref_.end())}}}};
  return result;
}

Result<Node> SimPhone::EnterCode(std::string_view typed) {
  if (wrapped_companion_ephemeral_.size() != 80) return Fail(Error::New("no pending companion_hello"));
  std::string code;
  for (char c : typed) {
    // Dashes are only for reading: "ABCD-1234" becomes "ABCD1234". Case is kept, so it must be
    // typed as the companion shows it.
    if (c != '-') code += c;
  }
  ByteView wrapped(wrapped_companion_ephemeral_);
  auto key = CodeKey(code, wrapped.first(32));
  if (!key) return Fail(key.error());
  // CTR mode has no integrity check, so a wrong code gives a wrong key here without an error. It
  // comes to light in CheckCompanionFinish, when the key bundle does not open.
  auto companion_eph = crypto::AesCtr(*key, wrapped.subspan(32, 16), wrapped.subspan(48, 32));
  if (!companion_eph) return Fail(companion_eph.error());
  companion_ephemeral_ = ToKey(*companion_eph);

  auto eph = NewCurveKeyPair();
  if (!eph) return Fail(eph.error());
  // Each call makes a new key pair, so the finish must answer the latest notification.
  ephemeral_ = *eph;
  // A fresh salt gives a different wrapping key from the one used above, although the code is the
  // same.
  Bytes salt = RandomBytes(32), iv = RandomBytes(16);
  auto wrap_key = CodeKey(code, salt);
  if (!wrap_key) return Fail(wrap_key.error());
  auto ct = crypto::AesCtr(*wrap_key, iv, ephemeral_.pub);
  if (!ct) return Fail(ct.error());
  // Same layout as the companion's wrapped key: 32 + 16 + 32 = 80 bytes.
  Bytes wrapped_primary = Cat({salt, iv, *ct});
  return Node{"notification",
              {{"from", types::kServerJID},
               {"type", std::string("link_code_companion_reg")},
               {"id", std::string("code-") + std::to_string(RandomBytes(1)[0])}},
              Nodes{Node{"link_code_companion_reg",
                         {{"stage", std::string("primary_hello")}},
                         Nodes{Node{"link_code_pairing_ref", {}, Bytes(ref_.begin(), ref_.end())},
                               Node{"link_code_pairing_wrapped_primary_ephemeral_pub", {}, wrapped_primary},
                               Node{"primary_identity_pub", {}, Bytes(account_.pub.begin(), account_.pub.end())}}}}};
}

Result<ScannedCompanion> SimPhone::CheckCompanionFinish(const Node& request) {
  const Node* reg = request.FindChildByTag({"link_code_companion_reg"});
  if (reg == nullptr || reg->AttrGetter().OptionalString("stage") != "companion_finish") {
    return Fail(Error::New("not a companion_finish"));
  }
  const Bytes* ref = ChildBytes(*reg, "link_code_pairing_ref");
  if (ref == nullptr || ToString(*ref) != ref_) return Fail(Error::New("companion_finish carries another ref"));
  const Bytes* bundle = ChildBytes(*reg, "link_code_pairing_wrapped_key_bundle");
  const Bytes* identity = ChildBytes(*reg, "companion_identity_public");
  // 44 is the 32-byte HKDF salt plus the 12-byte GCM nonce, and 16 is the GCM tag. A bundle with
  // the expected 96 bytes of plaintext is 156 long; this test only makes the slices below
  // possible.
  if (bundle == nullptr || bundle->size() < 44 + 16 || identity == nullptr || identity->size() != 32) {
    return Fail(Error::New("companion_finish lacks its bundle or identity"));
  }
  // Both sides reach the same secret only if each unwrapped the other's ephemeral key with the
  // right code.
  auto eph_secret = CurveAgree(ephemeral_.priv, companion_ephemeral_);
  if (!eph_secret) return Fail(eph_secret.error());
  ByteView wrapped(*bundle);
  auto key =
      crypto::HkdfSha256(*eph_secret, wrapped.first(32), AsBytes("link_code_pairing_key_bundle_encryption_key"), 32);
  if (!key) return Fail(key.error());
  auto plain = crypto::AesGcmOpen(*key, wrapped.subspan(32, 12), wrapped.subspan(44), {});
  if (!plain) return Fail(Errorf("cannot open the key bundle: %w", plain.error()));
  if (plain->size() != 96) return Fail(Error::New("key bundle has the wrong size"));
  ByteView p(*plain);
  // The opened bundle holds the companion identity, the primary identity and 32 more bytes for the
  // secret. The identity sent in the clear must equal the sealed copy, or it could have been
  // exchanged on the way.
  if (!std::equal(identity->begin(), identity->end(), p.begin())) return Fail(Error::New("bundle identity mismatch"));
  if (!std::equal(account_.pub.begin(), account_.pub.end(), p.begin() + 32)) {
    return Fail(Error::New("bundle names another primary identity"));
  }
  auto identity_secret = CurveAgree(account_.priv, *identity);
  if (!identity_secret) return Fail(identity_secret.error());
  // Joins three 32-byte parts into 96 bytes of input: the ephemeral secret, the identity secret
  // and the end of the bundle. The companion must use the same order and the same empty salt, or
  // the HMAC in PairSuccess will not match.
  auto adv = crypto::HkdfSha256(Cat({*eph_secret, *identity_secret, p.subspan(64)}), {}, AsBytes("adv_secret"), 32);
  if (!adv) return Fail(adv.error());
  // Filled like the result of ScanQR, so PairSuccess works the same after either route.
  ScannedCompanion out;
  out.ref = ref_;
  out.noise_pub = companion_noise_;
  out.identity_pub = ToKey(*identity);
  out.adv_secret = *adv;
  out.client_type = companion_platform_;
  return out;
}

}  // namespace kestrel::sim
