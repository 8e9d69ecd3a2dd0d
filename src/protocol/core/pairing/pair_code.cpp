/*
 * Does the computations for linking by code: it encodes and formats the code, cleans up the phone
 * number, and wraps and unwraps ephemeral keys under a key derived from the code.
 * ComputeCompanionFinish joins these into the last step, taking the phone's wrapped key and
 * producing the sealed key bundle and the ADV secret. The functions keep no state and draw no
 * random numbers, so salts, IVs, nonces and random bytes must come from the caller.
 */
#include "protocol/core/pairing/pair_code.h"

#include <algorithm>
#include <cctype>

#include "base/crypto.h"
#include "protocol/core/pairing/pair_errors.h"

namespace kestrel::pairing {

// Five bytes form a 40-bit block that is read as eight 5-bit groups from the top, with shifts from
// 35 down to 0. A short last block is filled with zero bits, and groups without input become '='.
// One byte gives (8 + 4) / 5 = 2 characters and six '=', while five bytes give eight characters
// and no padding.
std::string EncodePairingCodeBase32(ByteView data) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  for (size_t i = 0; i < data.size(); i += 5) {
    uint8_t block[5] = {0, 0, 0, 0, 0};
    size_t n = std::min<size_t>(5, data.size() - i);
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(i), n, block);
    uint64_t bits = 0;
    for (uint8_t b : block) bits = (bits << 8) | b;
    // Characters that carry input bits: ceil(n * 8 / 5).
    size_t chars = (n * 8 + 4) / 5;
    for (size_t c = 0; c < 8; ++c) {
      if (c < chars) {
        out += kPairingCodeAlphabet[(bits >> (35 - 5 * c)) & 0x1F];
      } else {
        out += '=';
      }
    }
  }
  return out;
}

// For display: ABCD1234 becomes ABCD-1234. LinkCodeKey uses its argument as given, so the form
// with the dash would derive a different key.
std::string FormatPairingCode(std::string_view linking_code) {
  if (linking_code.size() <= 4) return std::string(linking_code);
  std::string out(linking_code.substr(0, 4));
  out += '-';
  out += linking_code.substr(4);
  return out;
}

Result<std::string> NormalizePhoneNumber(std::string_view phone) {
  std::string digits;
  for (char c : phone) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // Length is tested first, so 0123 is reported as too short rather than as not international, and
  // digits[0] below always exists.
  if (digits.size() < 7) return Fail(kErrPhoneNumberTooShort);
  if (digits[0] == '0') return Fail(kErrPhoneNumberIsNotInternational);
  return digits;
}

Result<Bytes> LinkCodeKey(std::string_view linking_code, ByteView salt) {
  return crypto::Pbkdf2Sha256(AsBytes(linking_code), salt, kLinkCodeKeyIterations, 32);
}

// The result is salt (bytes 0 to 31), IV (32 to 47) and encrypted key (48 to 79). Salt and IV
// travel in the clear because UnwrapEphemeralKey needs them to derive the same key.
Result<Bytes> WrapEphemeralKey(std::string_view linking_code, ByteView salt, ByteView iv, const store::Key32& pub) {
  if (salt.size() != 32 || iv.size() != 16) return Fail(Error::New("invalid link code salt or IV length"));
  auto key = LinkCodeKey(linking_code, salt);
  if (!key) return Fail(Errorf("failed to create link cipher: %w", key.error()));
  auto encrypted = crypto::AesCtr(*key, iv, pub);
  if (!encrypted) return Fail(Errorf("failed to create link cipher: %w", encrypted.error()));
  Bytes out;
  out.reserve(kWrappedEphemeralKeySize);
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), iv.begin(), iv.end());
  out.insert(out.end(), encrypted->begin(), encrypted->end());
  return out;
}

Result<store::Key32> UnwrapEphemeralKey(std::string_view linking_code, ByteView wrapped) {
  if (wrapped.size() < kWrappedEphemeralKeySize) {
    return Fail(Errorf("unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: %d", wrapped.size()));
  }
  auto key = LinkCodeKey(linking_code, wrapped.subspan(0, 32));
  if (!key) return Fail(Errorf("failed to create link cipher: %w", key.error()));
  // CTR mode decrypts with the same operation that encrypts and carries no integrity check. A
  // wrong linking code therefore gives no error here, just a different 32-byte key. Input beyond
  // byte 80 is ignored.
  auto plain = crypto::AesCtr(*key, wrapped.subspan(32, 16), wrapped.subspan(48, 32));
  if (!plain) return Fail(Errorf("failed to create link cipher: %w", plain.error()));
  store::Key32 out;
  std::copy_n(plain->begin(), 32, out.begin());
  return out;
}

// Lengths are checked before the key derivation starts. Each failure returns at once, so the
// caller never receives a partial result.
Result<CompanionFinishResult> ComputeCompanionFinish(const CompanionFinishInput& in) {
  if (in.primary_identity_pub.size() != 32) {
    return Fail(Errorf("unexpected length of primary_identity_pub: %d", in.primary_identity_pub.size()));
  }
  if (in.adv_random.size() != 32 || in.bundle_salt.size() != 32 || in.bundle_nonce.size() != 12) {
    return Fail(Error::New("invalid random material for code pairing"));
  }
  auto primary_ephemeral = UnwrapEphemeralKey(in.linking_code, in.wrapped_primary_ephemeral);
  if (!primary_ephemeral) return Fail(primary_ephemeral.error());

  auto ephemeral_secret = crypto::X25519Agree(in.ephemeral.Priv, *primary_ephemeral);
  if (!ephemeral_secret) return Fail(Errorf("failed to compute ephemeral shared secret: %w", ephemeral_secret.error()));

  auto bundle_key = crypto::HkdfSha256(*ephemeral_secret, in.bundle_salt, AsBytes(kKeyBundleInfo), 32);
  if (!bundle_key) return Fail(Errorf("failed to create key bundle cipher: %w", bundle_key.error()));
  Bytes plain_bundle;
  plain_bundle.reserve(96);
  // Own identity key, phone identity key, random bytes: three 32-byte parts, 96 in total. They
  // have no length fields, so the receiver can tell them apart only by position.
  plain_bundle.insert(plain_bundle.end(), in.identity.Pub.begin(), in.identity.Pub.end());
  plain_bundle.insert(plain_bundle.end(), in.primary_identity_pub.begin(), in.primary_identity_pub.end());
  plain_bundle.insert(plain_bundle.end(), in.adv_random.begin(), in.adv_random.end());
  auto sealed = crypto::AesGcmSeal(*bundle_key, in.bundle_nonce, plain_bundle, {});
  if (!sealed) return Fail(Errorf("failed to create key bundle GCM: %w", sealed.error()));

  auto identity_secret = crypto::X25519Agree(in.identity.Priv, in.primary_identity_pub);
  if (!identity_secret) return Fail(Errorf("failed to compute identity shared key: %w", identity_secret.error()));

  // The secret depends on the ephemeral agreement, the identity agreement and adv_random, in this
  // order. The same random bytes are in the sealed bundle, which gives its receiver what it needs
  // to derive the same secret.
  Bytes adv_input;
  adv_input.reserve(96);
  adv_input.insert(adv_input.end(), ephemeral_secret->begin(), ephemeral_secret->end());
  adv_input.insert(adv_input.end(), identity_secret->begin(), identity_secret->end());
  adv_input.insert(adv_input.end(), in.adv_random.begin(), in.adv_random.end());
  auto adv_secret = crypto::HkdfSha256(adv_input, {}, AsBytes(kAdvSecretInfo), 32);
  if (!adv_secret) return Fail(Errorf("failed to derive ADV secret: %w", adv_secret.error()));

  CompanionFinishResult out;
  // The 44 bytes are the 32-byte salt and the 12-byte nonce, which precede the sealed data
  // unencrypted because opening it requires both.
  out.wrapped_key_bundle.reserve(44 + sealed->size());
  out.wrapped_key_bundle.insert(out.wrapped_key_bundle.end(), in.bundle_salt.begin(), in.bundle_salt.end());
  out.wrapped_key_bundle.insert(out.wrapped_key_bundle.end(), in.bundle_nonce.begin(), in.bundle_nonce.end());
  out.wrapped_key_bundle.insert(out.wrapped_key_bundle.end(), sealed->begin(), sealed->end());
  out.adv_secret = std::move(*adv_secret);
  return out;
}

}  // namespace kestrel::pairing
