/*
 * Builds the exact byte strings that are authenticated during pairing and runs HMAC-SHA256 or
 * XEdDSA over them. The checks return a plain bool, with a failed computation counting as a
 * mismatch, while the functions that produce a value return a Result. The order of the parts and
 * the two-byte prefixes are part of what is signed, so changing either breaks agreement with the
 * other side.
 */
#include "protocol/core/pairing/adv_signature.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/crypto.h"
#include "store/signal_context.h"

extern "C" {
#include <curve.h>
}

namespace kestrel::pairing {

// Without hosted there is no prefix at all and the HMAC covers the details alone.
Result<store::Key32> ComputeAdvHMAC(ByteView adv_secret, ByteView details, bool hosted) {
  Bytes message;
  message.reserve(details.size() + 2);
  if (hosted) message.insert(message.end(), kAdvHostedAccountSignaturePrefix.begin(), kAdvHostedAccountSignaturePrefix.end());
  message.insert(message.end(), details.begin(), details.end());
  return crypto::HmacSha256(adv_secret, message);
}

bool CheckAdvHMAC(ByteView adv_secret, const WAAdv::ADVSignedDeviceIdentityHMAC& container) {
  auto expected = ComputeAdvHMAC(adv_secret, AsBytes(container.details()), container.accounttype() == WAAdv::HOSTED);
  if (!expected) return false;
  const std::string& got = container.hmac();
  // CRYPTO_memcmp reads the full expected length from both buffers, so a shorter received value
  // must be rejected first.
  if (got.size() != expected->size()) return false;
  return CRYPTO_memcmp(got.data(), expected->data(), expected->size()) == 0;
}

bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& device_identity, const store::KeyPair& identity_key,
                            bool hosted) {
  if (device_identity.accountsignaturekey().size() != 32 || device_identity.accountsignature().size() != 64) {
    return false;
  }
  // The prefix separates the account types: a signature made over 0x06 0x00 does not verify as a
  // hosted one, which starts with 0x06 0x05.
  const auto& prefix = hosted ? kAdvHostedAccountSignaturePrefix : kAdvAccountSignaturePrefix;
  Bytes message(prefix.begin(), prefix.end());
  const std::string& details = device_identity.details();
  message.insert(message.end(), details.begin(), details.end());
  message.insert(message.end(), identity_key.Pub.begin(), identity_key.Pub.end());
  auto ok = store::VerifySignature(AsBytes(device_identity.accountsignaturekey()), message,
                                   AsBytes(device_identity.accountsignature()));
  // An error from the verifier and an invalid signature both end up as false.
  return ok && *ok;
}

Result<store::Signature64> generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& device_identity,
                                                   const store::KeyPair& identity_key) {
  Bytes message(kAdvDeviceSignaturePrefix.begin(), kAdvDeviceSignaturePrefix.end());
  const std::string& details = device_identity.details();
  const std::string& account_key = device_identity.accountsignaturekey();
  message.insert(message.end(), details.begin(), details.end());
  message.insert(message.end(), identity_key.Pub.begin(), identity_key.Pub.end());
  // Including the account key ties this signature to the account that signed the identity, not
  // just to the details.
  message.insert(message.end(), account_key.begin(), account_key.end());
  return XEdDSASign(identity_key.Priv, message);
}

Result<store::Signature64> XEdDSASign(ByteView priv, ByteView message) {
  if (priv.size() != 32) return Fail(Error::New("invalid private key length"));
  ec_private_key* key_raw = nullptr;
  int rc = curve_decode_private_point(&key_raw, priv.data(), priv.size(), store::StoreSignalContext());
  if (rc < 0) return Fail(store::SignalError("failed to decode private key", rc));
  // From here on the wrapper owns the decoded key and frees it on every return path.
  store::SignalPtr<ec_private_key> key(key_raw);
  signal_buffer* sig_raw = nullptr;
  rc = curve_calculate_signature(store::StoreSignalContext(), &sig_raw, key.get(), message.data(), message.size());
  if (rc < 0) return Fail(store::SignalError("failed to calculate signature", rc));
  // Ownership is taken before the length check, so that the buffer is also released when that
  // check fails.
  store::SignalBufferPtr sig(sig_raw);
  if (signal_buffer_len(sig_raw) != 64) return Fail(Error::New("unexpected signature length"));
  store::Signature64 out;
  std::copy_n(signal_buffer_const_data(sig_raw), 64, out.begin());
  return out;
}

}  // namespace kestrel::pairing
