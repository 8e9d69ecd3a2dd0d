#include "protocol/media/verify.h"

#include <algorithm>

#include "base/format.h"
#include "protocol/media/media_cipher.h"
#include "protocol/media/media_errors.h"

namespace kestrel::media {
namespace {

constexpr size_t kDecryptBlock = 32768;

// Decrypts the file in place in blocks, drops the padding and hashes the plaintext.
Result<Digest> DecryptFile(MediaFile& file, const MediaKeys& keys) {
  auto size = file.Size();
  if (!size) return Fail(Errorf("failed to stat file: %w", size.error()));
  if (*size == 0 || *size % kBlockSize != 0) {
    return Fail(Errorf("file size is not a multiple of the block size: %d / %d", *size, kBlockSize));
  }
  CbcStream cbc(keys.CipherKey, keys.IV, false);
  Sha256Stream plain;
  Bytes buf(kDecryptBlock);
  uint64_t offset = 0;
  std::array<uint8_t, kBlockSize> last{};
  while (offset < *size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kDecryptBlock, *size - offset));
    auto got = file.ReadAt(offset, std::span<uint8_t>(buf.data(), want));
    if (!got) return Fail(Errorf("failed to read file: %w", got.error()));
    if (*got != want) return Fail(Errorf("failed to read full buffer: %d / %d", *got, want));
    if (auto st = cbc.Update(ByteView(buf.data(), want), buf.data()); !st) return Fail(st.error());
    if (auto st = file.WriteAt(offset, ByteView(buf.data(), want)); !st) {
      return Fail(Errorf("failed to write file: %w", st.error()));
    }
    offset += want;
    // The final block holds the padding: it is hashed once its length is known.
    const bool final_chunk = offset == *size;
    const size_t hashed = final_chunk ? want - kBlockSize : want;
    if (auto st = plain.Update(ByteView(buf.data(), hashed)); !st) return Fail(st.error());
    if (final_chunk) std::copy_n(buf.begin() + static_cast<ptrdiff_t>(hashed), kBlockSize, last.begin());
  }
  auto pad = PaddingLength(last.back(), *size);
  if (!pad) return Fail(pad.error());
  // The padding may reach back before the last block only when it is bogus;
  // the plaintext hash then fails, which is the check that matters.
  const size_t keep = *pad <= kBlockSize ? kBlockSize - *pad : 0;
  if (auto st = plain.Update(ByteView(last.data(), keep)); !st) return Fail(st.error());
  if (auto st = file.Truncate(*size - *pad); !st) {
    return Fail(Errorf("failed to truncate file to remove padding: %w", st.error()));
  }
  return plain.Final();
}

}  // namespace

Status VerifyAndDecrypt(MediaFile& file, const MediaPath& path, const MediaKeys& keys, const FetchDigests& d) {
  const bool encrypted_fetch = !path.FileEncSHA256.empty();
  const bool encrypted = encrypted_fetch || !path.MediaKey.empty();
  if (!encrypted) {
    if (path.FileSHA256.empty() && path.OptionalFileSHA256) return Ok();
    if (!ConstantTimeEqual(d.body_sha, path.FileSHA256)) return Fail(kErrInvalidMediaUnencSHA256);
    return Ok();
  }
  // The MAC is the last 10 bytes of an encrypted fetch; a plain fetch has none.
  ByteView mac = encrypted_fetch ? ByteView(d.tail.data(), d.tail_len) : ByteView();
  if (!d.mac || !ConstantTimeEqual(ByteView(d.mac->data(), kMACLength), mac)) return Fail(kErrInvalidMediaHMAC);
  if (encrypted_fetch) {
    if (d.length <= kMACLength) return Fail(kErrFileTooShort);
    if (auto st = file.Truncate(d.length - kMACLength); !st) {
      return Fail(Errorf("failed to truncate file to remove MAC: %w", st.error()));
    }
  }
  auto plain_sha = DecryptFile(file, keys);
  if (!plain_sha) return Fail(Errorf("failed to decrypt file: %w", plain_sha.error()));
  Bytes expected = path.FileSHA256;
  if (expected.empty() && !path.OptionalFileSHA256) expected.assign(32, 0);
  if (expected.size() != 32 || !ConstantTimeEqual(*plain_sha, expected)) return Fail(kErrInvalidMediaSHA256);
  return Ok();
}

}  // namespace kestrel::media
