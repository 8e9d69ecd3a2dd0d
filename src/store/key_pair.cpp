/*
 * Makes, derives and uses Curve25519 keys. Random or stored private bytes go through
 * NewKeyPairFromPrivateKey to gain their public half, and a fresh prekey can then be signed by an
 * existing pair. The Signal library is needed only to sign and verify: raw keys are decoded into
 * its key objects for a single call and released on return. Failures come back in a Result, except
 * in NewKeyPair, which has no way to report one and aborts.
 */
#include "store/key_pair.h"

#include <cstdio>
#include <cstdlib>

#include "base/crypto.h"
#include "store/signal_context.h"

extern "C" {
#include <curve.h>
}

namespace kestrel::store {

namespace {

Result<SignalPtr<ec_private_key>> DecodePrivate(ByteView priv) {
  if (priv.size() != 32) return Fail(Error::New("invalid private key length"));
  ec_private_key* raw = nullptr;
  int rc = curve_decode_private_point(&raw, priv.data(), priv.size(), StoreSignalContext());
  if (rc < 0) return Fail(SignalError("failed to decode private key", rc));
  return SignalPtr<ec_private_key>(raw);
}

// The 0x05 byte and the 32 key bytes fill the 33-byte buffer exactly. The length check has to come
// first, because the copy has no bound of its own.
Result<SignalPtr<ec_public_key>> DecodePublic(ByteView pub) {
  if (pub.size() != 32) return Fail(Error::New("invalid public key length"));
  uint8_t prefixed[33];
  prefixed[0] = 0x05;
  std::copy(pub.begin(), pub.end(), prefixed + 1);
  ec_public_key* raw = nullptr;
  int rc = curve_decode_point(&raw, prefixed, sizeof(prefixed), StoreSignalContext());
  if (rc < 0) return Fail(SignalError("failed to decode public key", rc));
  return SignalPtr<ec_public_key>(raw);
}

}  // namespace

Result<KeyPair> NewKeyPairFromPrivateKey(ByteView priv) {
  // X25519 clamps the scalar itself, so the public key is the one that key
  // agreement with this private key uses, even for a stored unclamped key.
  auto pub = crypto::X25519PublicFromPrivate(priv);
  if (!pub) return Fail(pub.error());
  KeyPair kp;
  std::copy(priv.begin(), priv.end(), kp.Priv.begin());
  kp.Pub = *pub;
  return kp;
}

KeyPair NewKeyPair() {
  Key32 priv{};
  if (!crypto::FillRandom(priv)) {
    std::fputs("kestrel: secure random source failed\n", stderr);
    std::abort();
  }
  // Clamping clears the low three bits and fixes the top two at 01: a first byte of 0xFF becomes
  // 0xF8, a last byte of 0xFF becomes 0x7F and one of 0x00 becomes 0x40.
  priv[0] &= 0xF8;
  priv[31] &= 0x7F;
  priv[31] |= 0x40;
  auto kp = NewKeyPairFromPrivateKey(priv);
  if (!kp) {
    std::fputs("kestrel: failed to derive a Curve25519 public key\n", stderr);
    std::abort();
  }
  return *kp;
}

PreKey NewPreKey(uint32_t key_id) { return PreKey{NewKeyPair(), key_id, std::nullopt}; }

Result<Signature64> KeyPair::Sign(const PreKey& prekey) const {
  auto key = DecodePrivate(Priv);
  if (!key) return Fail(key.error());
  uint8_t message[33];
  message[0] = 0x05;
  std::copy(prekey.KeyPair.Pub.begin(), prekey.KeyPair.Pub.end(), message + 1);
  signal_buffer* sig_raw = nullptr;
  int rc = curve_calculate_signature(StoreSignalContext(), &sig_raw, key->get(), message, sizeof(message));
  if (rc < 0) return Fail(SignalError("failed to sign prekey", rc));
  // Owned before the length check, so that the early return frees the buffer too; the check in
  // turn guards the fixed 64-byte copy.
  SignalBufferPtr sig(sig_raw);
  if (signal_buffer_len(sig.get()) != 64) return Fail(Error::New("unexpected signature length"));
  Signature64 out;
  const uint8_t* data = signal_buffer_const_data(sig.get());
  std::copy(data, data + 64, out.begin());
  return out;
}

Result<PreKey> KeyPair::CreateSignedPreKey(uint32_t key_id) const {
  PreKey pk = NewPreKey(key_id);
  auto sig = Sign(pk);
  if (!sig) return Fail(sig.error());
  pk.Signature = *sig;
  return pk;
}

Result<bool> VerifySignature(ByteView pub, ByteView message, ByteView sig) {
  auto key = DecodePublic(pub);
  if (!key) return Fail(key.error());
  int rc = curve_verify_signature(key->get(), message.data(), message.size(), sig.data(), sig.size());
  if (rc < 0) return Fail(SignalError("failed to verify signature", rc));
  // The library answers 1 for a match and 0 for a mismatch, so a wrong signature gives false and
  // not an error.
  return rc == 1;
}

void FormatTo(std::string& out, const KeyPair&, const FormatSpec& spec) { FormatTo(out, Redacted{}, spec); }

void FormatTo(std::string& out, const PreKey&, const FormatSpec& spec) { FormatTo(out, Redacted{}, spec); }

}  // namespace kestrel::store
