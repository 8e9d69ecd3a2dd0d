/*
 * Produces the encrypted upload body on demand and computes a video's sidecar from it. Read drains
 * a buffer that Refill fills with one stage at a time: ciphertext pieces, the last one padded,
 * then the truncated MAC. The sidecar stream is fed that output in order, MAC included. Both
 * classes keep references to the keys, and the reader also to the source, so these must outlive
 * them.
 */
#include "protocol/media/upload_stream.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace kestrel::media {
namespace {

// Must stay a multiple of 16, since Refill rejects an unaligned piece before the last.
constexpr size_t kPiece = 256 * 1024;
constexpr size_t kSidecarChunk = 64 * 1024;

}  // namespace

// A full block of padding is added when n is already aligned: 15 gives 26, 16 gives 42.
uint64_t EncryptedLength(uint64_t n) { return (n / kBlockSize + 1) * kBlockSize + kMACLength; }

EncryptingReader::EncryptingReader(const UploadSource& src, const MediaKeys& keys)
    : src_(src), keys_(keys), cbc_(keys.CipherKey, keys.IV, true), mac_(keys.MACKey) {}

Status EncryptingReader::Refill() {
  buf_.clear();
  pos_ = 0;
  // The MAC covers the IV first. This holds only on the first call, which either advances read_ or
  // sets padded_.
  if (read_ == 0 && !padded_) {
    if (auto st = mac_.Update(keys_.IV); !st) return st;
  }
  if (read_ < src_.size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, src_.size - read_));
    // One spare block leaves room for the padding.
    buf_.resize(want + kBlockSize);
    auto got = src_.read(read_, buf_.data(), want);
    if (!got) return Fail(Errorf("failed to read file: %w", got.error()));
    if (*got != want) return Fail(Error::New("failed to read file: it became shorter while it was read"));
    if (auto st = plain_sha_.Update(ByteView(buf_.data(), want)); !st) return st;
    read_ += want;
    size_t whole = want - want % kBlockSize;
    if (read_ == src_.size) {
      // The last piece: PKCS#7 padding of 1 to 16 bytes.
      const size_t pad = kBlockSize - want % kBlockSize;
      std::fill_n(buf_.begin() + static_cast<ptrdiff_t>(want), pad, static_cast<uint8_t>(pad));
      whole = want + pad;
      padded_ = true;
    } else if (whole != want) {
      // Only the last piece may end inside a block; the pieces are whole blocks by size.
      return Fail(Error::New("failed to encrypt file: piece is not block-aligned"));
    }
    buf_.resize(whole);
  } else if (!padded_) {
    buf_.assign(kBlockSize, static_cast<uint8_t>(kBlockSize));  // an empty plaintext: one padding block
    padded_ = true;
  } else if (!mac_done_) {
    auto digest = mac_.Final();
    if (!digest) return Fail(digest.error());
    buf_.assign(digest->begin(), digest->begin() + kMACLength);
    mac_done_ = true;
    // Returns early because the MAC is sent unencrypted and isn't fed to itself.
    return Ok();
  } else {
    return Ok();
  }
  // Encrypts in place first, so that the MAC below covers ciphertext.
  if (auto st = cbc_.Update(buf_, buf_.data()); !st) return Fail(Errorf("failed to encrypt file: %w", st.error()));
  return mac_.Update(buf_);
}

Result<size_t> EncryptingReader::Read(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (pos_ == buf_.size()) {
      if (mac_done_) break;
      if (auto st = Refill(); !st) return Fail(st.error());
      if (buf_.empty()) break;
    }
    const size_t k = std::min(n - done, buf_.size() - pos_);
    std::memcpy(out + done, buf_.data() + pos_, k);
    pos_ += k;
    done += k;
  }
  return done;
}

SidecarStream::SidecarStream(const MediaKeys& keys) : keys_(keys) { lead_ = keys.IV; }

Status SidecarStream::Close() {
  auto digest = mac_->Final();
  if (!digest) return Fail(digest.error());
  sidecar_.insert(sidecar_.end(), digest->begin(), digest->begin() + kMACLength);
  mac_.reset();
  // The next chunk's MAC starts with the last 16 bytes of this one.
  lead_ = tail_;
  in_chunk_ = 0;
  return Ok();
}

Status SidecarStream::Update(ByteView data) {
  while (!data.empty()) {
    if (!mac_) {
      mac_ = std::make_unique<HmacSha256Stream>(keys_.MACKey);
      if (auto st = mac_->Update(lead_); !st) return st;
    }
    const size_t k = std::min(data.size(), kSidecarChunk - in_chunk_);
    const ByteView piece = data.first(k);
    if (auto st = mac_->Update(piece); !st) return st;
    // Keep the last 16 bytes of the chunk for the next one's lead.
    if (k >= tail_.size()) {
      std::copy(piece.end() - static_cast<ptrdiff_t>(tail_.size()), piece.end(), tail_.begin());
    } else {
      // A short piece pushes out the oldest bytes: with k = 6, the newest 10 move to the front and
      // 6 are appended.
      std::memmove(tail_.data(), tail_.data() + k, tail_.size() - k);
      std::copy(piece.begin(), piece.end(), tail_.end() - static_cast<ptrdiff_t>(k));
    }
    in_chunk_ += k;
    data = data.subspan(k);
    if (in_chunk_ == kSidecarChunk) {
      if (auto st = Close(); !st) return st;
    }
  }
  return Ok();
}

// Closes a partial last chunk. A stream of exactly 65536 bytes gets one entry, 65537 gets two, and
// an empty stream still gets one, over the IV alone.
Result<Bytes> SidecarStream::Final() {
  if (in_chunk_ > 0 || sidecar_.empty()) {
    if (!mac_) {
      mac_ = std::make_unique<HmacSha256Stream>(keys_.MACKey);
      if (auto st = mac_->Update(lead_); !st) return Fail(st.error());
    }
    if (auto st = Close(); !st) return Fail(st.error());
  }
  return std::move(sidecar_);
}

}  // namespace kestrel::media
