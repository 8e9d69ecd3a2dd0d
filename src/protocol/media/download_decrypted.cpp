// Downloads that verify and decrypt as the body arrives, so that the file never holds ciphertext.
#include <algorithm>

#include "base/format.h"
#include "protocol/media/media.h"
#include "protocol/media/media_cipher.h"
#include "protocol/media/media_errors.h"
#include "protocol/media/stream_crypto.h"
#include "protocol/media/verify.h"

namespace kestrel::media {
namespace {

// Takes ciphertext||MAC in pieces. Everything but the last 10 bytes goes through the MAC and the cipher at once;
// the final ciphertext block waits for the end, since its plaintext carries the padding.
class DecryptingReceiver {
 public:
  DecryptingReceiver(MediaFile& file, const MediaKeys& keys, const DownloadProgress& progress)
      : file_(file), mac_(keys.MACKey), cbc_(keys.CipherKey, keys.IV, false), progress_(progress) {
    ok_ = mac_.Update(keys.IV);
  }

  Status Take(ByteView piece) {
    if (!ok_) return ok_;
    received_ += piece.size();
    if (auto st = body_sha_.Update(piece); !st) return st;
    pending_.insert(pending_.end(), piece.begin(), piece.end());
    if (pending_.size() <= kMACLength + kBlockSize) return Ok();
    const size_t ciphertext = pending_.size() - kMACLength;
    // At least one byte of ciphertext stays back: a whole final block once the body is complete.
    const size_t ready = (ciphertext - 1) / kBlockSize * kBlockSize;
    if (ready == 0) return Ok();
    if (auto st = Consume(ready); !st) return st;
    if (progress_) progress_(written_);
    return Ok();
  }

  Status Finish(const MediaPath& path) {
    auto body_sha = body_sha_.Final();
    if (!body_sha) return Fail(body_sha.error());
    if (received_ <= kMACLength) return Fail(kErrFileTooShort);
    if (!ConstantTimeEqual(*body_sha, path.FileEncSHA256)) return Fail(kErrInvalidMediaEncSHA256);
    const size_t rest = pending_.size() - kMACLength;
    if (auto st = mac_.Update(ByteView(pending_.data(), rest)); !st) return st;
    auto mac = mac_.Final();
    if (!mac) return Fail(mac.error());
    if (!ConstantTimeEqual(ByteView(mac->data(), kMACLength), ByteView(pending_.data() + rest, kMACLength))) {
      return Fail(kErrInvalidMediaHMAC);
    }
    const uint64_t ciphertext = received_ - kMACLength;
    if (ciphertext % kBlockSize != 0) {
      return Fail(Errorf("failed to decrypt file: %w",
                         Errorf("ciphertext isn't a multiple of block size: %d / %d", ciphertext, kBlockSize)));
    }
    Bytes last(rest);
    if (auto st = cbc_.Update(ByteView(pending_.data(), rest), last.data()); !st) {
      return Fail(Errorf("failed to decrypt file: %w", st.error()));
    }
    auto pad = PaddingLength(last.back(), ciphertext);
    if (!pad) return Fail(Errorf("failed to decrypt file: %w", pad.error()));
    // Padding that reaches back before the held block is bogus; the plaintext hash then fails.
    const size_t keep = *pad <= rest ? rest - *pad : 0;
    if (auto st = Write(ByteView(last.data(), keep)); !st) return st;
    Bytes expected = path.FileSHA256;
    if (expected.empty() && !path.OptionalFileSHA256) expected.assign(32, 0);
    auto plain_sha = plain_sha_.Final();
    if (!plain_sha) return Fail(plain_sha.error());
    if (expected.size() != 32 || !ConstantTimeEqual(*plain_sha, expected)) return Fail(kErrInvalidMediaSHA256);
    if (progress_) progress_(written_);
    return Ok();
  }

 private:
  // Puts the first n pending bytes (whole blocks) through the MAC and the cipher.
  Status Consume(size_t n) {
    if (auto st = mac_.Update(ByteView(pending_.data(), n)); !st) return st;
    plain_.resize(n);
    if (auto st = cbc_.Update(ByteView(pending_.data(), n), plain_.data()); !st) {
      return Fail(Errorf("failed to decrypt file: %w", st.error()));
    }
    if (auto st = Write(plain_); !st) return st;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    return Ok();
  }

  Status Write(ByteView plain) {
    if (auto st = plain_sha_.Update(plain); !st) return st;
    if (auto st = file_.WriteAt(written_, plain); !st) return Fail(Errorf("failed to write file: %w", st.error()));
    written_ += plain.size();
    return Ok();
  }

  MediaFile& file_;
  Sha256Stream body_sha_;
  HmacSha256Stream mac_;
  CbcStream cbc_;
  Sha256Stream plain_sha_;
  const DownloadProgress& progress_;
  Status ok_;
  Bytes pending_;  // received, not yet through the cipher
  Bytes plain_;
  uint64_t received_ = 0;
  uint64_t written_ = 0;
};

}  // namespace

Status Media::DownloadDecryptedToFile(const Context& ctx, const Downloadable& msg, MediaFile& file,
                                      const DownloadProgress& progress) {
  auto path = pathFor(msg);
  if (!path) return Fail(path.error());
  // Plain media has nothing to decrypt: it streams in and its hash is checked.
  if (path->FileEncSHA256.empty()) return DownloadMediaWithPathToFile(ctx, *path, file);
  return eachHost(ctx, *path, [&](const std::string& url) { return decryptFrom(ctx, url, *path, file, progress); });
}

Status Media::decryptFrom(const Context& ctx, const std::string& url, const MediaPath& path, MediaFile& file,
                          const DownloadProgress& progress) {
  auto keys = ExpandMediaKey(path.MediaKey, path.Type);
  if (!keys) return Fail(keys.error());
  if (path.FileEncSHA256.size() != 32) {
    return Fail(Errorf("invalid checksum length: expected 32, got %d", path.FileEncSHA256.size()));
  }
  std::optional<DecryptingReceiver> receiver;
  return fetchAttempts(ctx, url, BodyLimit(path, true), file, [&] {
    receiver.emplace(file, *keys, progress);
    return Attempt{[&](ByteView piece) { return receiver->Take(piece); }, [&] { return receiver->Finish(path); }};
  });
}

}  // namespace kestrel::media
