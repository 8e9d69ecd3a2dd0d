#include "protocol/core/socket/gcmutil.h"

#include <algorithm>

#include "base/crypto.h"

namespace kestrel::socket::gcmutil {
namespace {

const Error kErrNonceSize = Error::New("cipher: incorrect nonce length given to GCM");

}  // namespace

void FormatTo(std::string& out, const Cipher&, const FormatSpec& spec) { FormatTo(out, Redacted{}, spec); }

Result<Cipher> Prepare(ByteView key) {
  if (key.size() != 32) {
    return Fail(Errorf("failed to initialize AES cipher: %w", Errorf("crypto/aes: invalid key size %d", key.size())));
  }
  Cipher c;
  std::copy(key.begin(), key.end(), c.key_.begin());
  return c;
}

Result<Bytes> Cipher::Seal(ByteView nonce, ByteView plaintext, ByteView additional_data) const {
  if (nonce.size() != kNonceSize) return Fail(kErrNonceSize);
  return crypto::AesGcmSeal(key_, nonce, plaintext, additional_data);
}

Result<Bytes> Cipher::Open(ByteView nonce, ByteView ciphertext, ByteView additional_data) const {
  if (nonce.size() != kNonceSize) return Fail(kErrNonceSize);
  return crypto::AesGcmOpen(key_, nonce, ciphertext, additional_data);
}

Result<Bytes> Encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView additional_data) {
  auto c = Prepare(key);
  if (!c) return Fail(c.error());
  return c->Seal(nonce, plaintext, additional_data);
}

Result<Bytes> Decrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView additional_data) {
  auto c = Prepare(key);
  if (!c) return Fail(c.error());
  return c->Open(nonce, ciphertext, additional_data);
}

std::array<uint8_t, kNonceSize> CounterNonce(uint32_t counter) {
  std::array<uint8_t, kNonceSize> iv{};
  iv[8] = static_cast<uint8_t>(counter >> 24);
  iv[9] = static_cast<uint8_t>(counter >> 16);
  iv[10] = static_cast<uint8_t>(counter >> 8);
  iv[11] = static_cast<uint8_t>(counter);
  return iv;
}

}  // namespace kestrel::socket::gcmutil
