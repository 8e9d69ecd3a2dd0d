#include "protocol/e2e/signal_keys.h"

#include <algorithm>

#include "protocol/e2e/crypto_provider.h"

namespace kestrel::e2e {

Bytes AddKeyPrefix(const store::Key32& key) {
  Bytes out;
  out.reserve(33);
  out.push_back(kDjbKeyType);
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

Result<store::Key32> StripKeyPrefix(ByteView serialized) {
  if (serialized.size() != 33) return Fail(Errorf("unexpected public key length %d", serialized.size()));
  if (serialized[0] != kDjbKeyType) return Fail(Errorf("unexpected public key type 0x%02x", serialized[0]));
  store::Key32 key;
  std::copy(serialized.begin() + 1, serialized.end(), key.begin());
  return key;
}

Result<SignalPtr<ec_public_key>> DecodePublicKey(ByteView pub32) {
  if (pub32.size() != 32) return Fail(Errorf("invalid public key length %d", pub32.size()));
  store::Key32 key;
  std::copy(pub32.begin(), pub32.end(), key.begin());
  Bytes prefixed = AddKeyPrefix(key);
  ec_public_key* raw = nullptr;
  int rc = curve_decode_point(&raw, prefixed.data(), prefixed.size(), GlobalSignalContext());
  if (rc < 0) return Fail(SignalError("failed to decode public key", rc));
  return Adopt(raw);
}

Result<SignalPtr<ec_private_key>> DecodePrivateKey(ByteView priv32) {
  if (priv32.size() != 32) return Fail(Error::New("invalid private key length"));
  ec_private_key* raw = nullptr;
  int rc = curve_decode_private_point(&raw, priv32.data(), priv32.size(), GlobalSignalContext());
  if (rc < 0) return Fail(SignalError("failed to decode private key", rc));
  return Adopt(raw);
}

Result<SignalPtr<ec_key_pair>> DecodeKeyPair(const store::KeyPair& kp) {
  auto pub = DecodePublicKey(kp.Pub);
  if (!pub) return Fail(pub.error());
  auto priv = DecodePrivateKey(kp.Priv);
  if (!priv) return Fail(priv.error());
  ec_key_pair* raw = nullptr;
  int rc = ec_key_pair_create(&raw, pub->get(), priv->get());
  if (rc < 0) return Fail(SignalError("failed to create key pair", rc));
  return Adopt(raw);
}

Result<store::Key32> PublicKeyBytes(const ec_public_key* key) {
  if (key == nullptr) return Fail(Error::New("missing public key"));
  signal_buffer* raw = nullptr;
  int rc = ec_public_key_serialize(&raw, key);
  if (rc < 0) return Fail(SignalError("failed to serialize public key", rc));
  SignalBufferPtr buf(raw);
  return StripKeyPrefix(ByteView(signal_buffer_const_data(raw), signal_buffer_len(raw)));
}

Result<store::Key32> PrivateKeyBytes(const ec_private_key* key) {
  if (key == nullptr) return Fail(Error::New("missing private key"));
  signal_buffer* raw = nullptr;
  int rc = ec_private_key_serialize(&raw, key);
  if (rc < 0) return Fail(SignalError("failed to serialize private key", rc));
  std::unique_ptr<signal_buffer, SignalFree<signal_buffer, signal_buffer_bzero_free>> buf(raw);
  if (signal_buffer_len(raw) != 32) return Fail(Error::New("unexpected private key length"));
  store::Key32 out;
  std::copy_n(signal_buffer_const_data(raw), 32, out.begin());
  return out;
}

Result<store::Signature64> CurveSign(ByteView priv32, ByteView message) {
  auto priv = DecodePrivateKey(priv32);
  if (!priv) return Fail(priv.error());
  signal_buffer* raw = nullptr;
  int rc = curve_calculate_signature(GlobalSignalContext(), &raw, priv->get(), message.data(), message.size());
  if (rc < 0) return Fail(SignalError("failed to calculate signature", rc));
  SignalBufferPtr sig(raw);
  if (signal_buffer_len(raw) != 64) return Fail(Error::New("unexpected signature length"));
  store::Signature64 out;
  std::copy_n(signal_buffer_const_data(raw), 64, out.begin());
  return out;
}

bool CurveVerify(ByteView pub32, ByteView message, ByteView signature) {
  if (signature.size() != 64) return false;
  auto pub = DecodePublicKey(pub32);
  if (!pub) return false;
  return curve_verify_signature(pub->get(), message.data(), message.size(), signature.data(), signature.size()) == 1;
}

}  // namespace kestrel::e2e
