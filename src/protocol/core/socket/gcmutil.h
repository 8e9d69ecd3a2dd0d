// AES-256-GCM helpers shared by the noise handshake, pairing and app state.
// Nonces are 12 bytes, tags 16 bytes.
#pragma once

#include <array>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"

namespace kestrel::socket::gcmutil {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

class Cipher {
 public:
  static constexpr std::string_view kTypeName = "cipher.AEAD";
  // Ciphertext followed by the tag.
  Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView additional_data) const;
  Result<Bytes> Open(ByteView nonce, ByteView ciphertext, ByteView additional_data) const;

 private:
  friend Result<Cipher> Prepare(ByteView key);
  std::array<uint8_t, 32> key_{};
};

void FormatTo(std::string& out, const Cipher&, const FormatSpec& spec);

Result<Cipher> Prepare(ByteView key);
Result<Bytes> Encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView additional_data);
Result<Bytes> Decrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView additional_data);

// Eight zero bytes, then the counter big-endian.
std::array<uint8_t, kNonceSize> CounterNonce(uint32_t counter);

}  // namespace kestrel::socket::gcmutil
