// The cryptography of linking by pairing code: the code itself, the wrapping
// of the ephemeral keys with a key derived from it, the key bundle sent back
// to the phone and the ADV secret both sides derive.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "store/key_pair.h"

namespace kestrel::pairing {

// Base32 alphabet of pairing codes (no 0, I, O, U), padded with "=".
inline constexpr std::string_view kPairingCodeAlphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
inline constexpr int kLinkCodeKeyIterations = 131072;
// salt (32) ‖ IV (16) ‖ AES-CTR of a 32-byte public key
inline constexpr size_t kWrappedEphemeralKeySize = 80;
inline constexpr std::string_view kKeyBundleInfo = "link_code_pairing_key_bundle_encryption_key";
inline constexpr std::string_view kAdvSecretInfo = "adv_secret";

std::string EncodePairingCodeBase32(ByteView data);
// The first four characters, "-", the rest.
std::string FormatPairingCode(std::string_view linking_code);
// Digits only; fails with kErrPhoneNumberTooShort below 7 digits and with
// kErrPhoneNumberIsNotInternational for a leading 0.
Result<std::string> NormalizePhoneNumber(std::string_view phone);

// PBKDF2-HMAC-SHA256(code, salt, 131072 iterations, 32 bytes).
Result<Bytes> LinkCodeKey(std::string_view linking_code, ByteView salt);
// salt ‖ iv ‖ AES-256-CTR(LinkCodeKey(code, salt), iv) over pub: 80 bytes.
Result<Bytes> WrapEphemeralKey(std::string_view linking_code, ByteView salt, ByteView iv, const store::Key32& pub);
// The inverse of WrapEphemeralKey; fails below 80 bytes.
Result<store::Key32> UnwrapEphemeralKey(std::string_view linking_code, ByteView wrapped);

struct CompanionFinishInput {
  store::KeyPair ephemeral;  // the companion's ephemeral pair from the code request
  std::string linking_code;
  Bytes wrapped_primary_ephemeral;  // link_code_pairing_wrapped_primary_ephemeral_pub
  Bytes primary_identity_pub;       // primary_identity_pub
  store::KeyPair identity;          // this device's identity key
  Bytes adv_random;                 // 32 random bytes
  Bytes bundle_salt;                // 32 random bytes
  Bytes bundle_nonce;               // 12 random bytes
};

struct CompanionFinishResult {
  Bytes wrapped_key_bundle;  // bundle salt ‖ bundle nonce ‖ sealed bundle
  Bytes adv_secret;          // 32 bytes
};

// Unwraps the phone's ephemeral key, seals the key bundle for it and derives
// the new ADV secret. Every length is checked before any key agreement.
Result<CompanionFinishResult> ComputeCompanionFinish(const CompanionFinishInput& in);

}  // namespace kestrel::pairing
