/*
 * Encrypts and decrypts whole media files in memory and computes their streaming sidecar.
 * EncryptMedia and DecryptMedia mirror each other: one encrypts and then authenticates the IV and
 * ciphertext, the other checks that MAC before it decrypts anything. StreamingSidecar works on
 * EncryptMedia's complete output, MAC included, and needs the same keys.
 */
#include "protocol/media/media_cipher.h"

#include <algorithm>

#include "base/format.h"
#include "protocol/media/media_errors.h"

namespace kestrel::media {

// A padding equal to length is accepted and leaves an empty plaintext. The bound keeps the
// caller's subtraction from wrapping.
Result<size_t> PaddingLength(uint8_t last_byte, uint64_t length) {
  if (last_byte > length) return Fail(Errorf("padding is greater then the length: %d / %d", last_byte, length));
  return static_cast<size_t>(last_byte);
}

Result<Bytes> EncryptMedia(ByteView plaintext, const MediaKeys& keys) {
  // Between 1 and a full block, never 0, so the last byte can always be read as a pad count. 20
  // bytes get 12 of padding, and 32 get 16.
  const size_t pad = kBlockSize - plaintext.size() % kBlockSize;
  // One buffer holds everything: 20 bytes of plaintext make 20 + 12 + 10 = 42. The padded text is
  // encrypted in place, then the shortened MAC fills the tail.
  Bytes out(plaintext.size() + pad + kMACLength);
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  std::fill_n(out.begin() + static_cast<ptrdiff_t>(plaintext.size()), pad, static_cast<uint8_t>(pad));
  const size_t cipher_len = plaintext.size() + pad;
  CbcStream cbc(keys.CipherKey, keys.IV, true);
  if (auto st = cbc.Update(ByteView(out.data(), cipher_len), out.data()); !st) {
    return Fail(Errorf("failed to encrypt file: %w", st.error()));
  }
  HmacSha256Stream mac(keys.MACKey);
  if (auto st = mac.Update(keys.IV); !st) return Fail(st.error());
  if (auto st = mac.Update(ByteView(out.data(), cipher_len)); !st) return Fail(st.error());
  auto digest = mac.Final();
  if (!digest) return Fail(digest.error());
  std::copy_n(digest->begin(), kMACLength, out.begin() + static_cast<ptrdiff_t>(cipher_len));
  return out;
}

Result<Bytes> DecryptMedia(ByteView ciphertext, ByteView mac, const MediaKeys& keys) {
  HmacSha256Stream h(keys.MACKey);
  if (auto st = h.Update(keys.IV); !st) return Fail(st.error());
  if (auto st = h.Update(ciphertext); !st) return Fail(st.error());
  auto digest = h.Final();
  if (!digest) return Fail(digest.error());
  if (!ConstantTimeEqual(ByteView(digest->data(), kMACLength), mac)) return Fail(kErrInvalidMediaHMAC);
  // The empty case has to be refused here, since plain.back() below needs at least one byte.
  if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0) {
    return Fail(Errorf("failed to decrypt file: %w",
                       Errorf("ciphertext isn't a multiple of block size: %d / %d", ciphertext.size(), kBlockSize)));
  }
  Bytes plain(ciphertext.size());
  CbcStream cbc(keys.CipherKey, keys.IV, false);
  if (auto st = cbc.Update(ciphertext, plain.data()); !st)
    return Fail(Errorf("failed to decrypt file: %w", st.error()));
  auto pad = PaddingLength(plain.back(), plain.size());
  if (!pad) return Fail(Errorf("failed to decrypt file: %w", pad.error()));
  // For the 42-byte example, 32 bytes are decrypted, the last one is 12, and 20 remain.
  plain.resize(plain.size() - *pad);
  return plain;
}

Result<Bytes> StreamingSidecar(ByteView encrypted, const MediaKeys& keys) {
  constexpr size_t kChunk = 64 * 1024;
  Bytes sidecar;
  size_t offset = 0;
  do {
    const size_t n = std::min(kChunk, encrypted.size() - offset);
    // Ends input that is an exact multiple of the chunk size without an extra entry. Empty input
    // still gets one, over the IV alone. A file of 65546 bytes yields two entries, 20 bytes in
    // all: one for the first 65536 and one for the last 10.
    if (n == 0 && !sidecar.empty()) break;
    HmacSha256Stream h(keys.MACKey);
    // The 16 bytes before the chunk: the IV first, then the previous chunk's tail.
    ByteView lead = offset == 0 ? ByteView(keys.IV) : encrypted.subspan(offset - kBlockSize, kBlockSize);
    if (auto st = h.Update(lead); !st) return Fail(st.error());
    if (auto st = h.Update(encrypted.subspan(offset, n)); !st) return Fail(st.error());
    auto digest = h.Final();
    if (!digest) return Fail(digest.error());
    sidecar.insert(sidecar.end(), digest->begin(), digest->begin() + kMACLength);
    offset += n;
    if (n < kChunk) break;
  } while (true);
  return sidecar;
}

}  // namespace kestrel::media
