// Checks of a fetched body, shared by downloads into memory and into files:
// the hashes computed while it streamed in, the MAC, in-place decryption and
// the plaintext hash.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/media/media.h"
#include "protocol/media/media_file.h"
#include "protocol/media/media_keys.h"
#include "protocol/media/stream_crypto.h"

namespace kestrel::media {

// What the fetch computed while the body streamed in.
struct FetchDigests {
  uint64_t length = 0;
  Digest body_sha{};
  std::optional<Digest> mac;  // over IV || all but the last 10 bytes
  std::array<uint8_t, kMACLength> tail{};
  size_t tail_len = 0;
};

// Hashes the body as it arrives and keeps its last 10 bytes out of the MAC.
class BodyReceiver {
 public:
  BodyReceiver(MediaFile& file, const MediaKeys* keys) : file_(file) {
    if (keys != nullptr) {
      mac_.emplace(keys->MACKey);
      ok_ = mac_->Update(keys->IV);
    }
  }

  // Writes the piece at the end of the file and hashes it.
  Status Take(ByteView piece) {
    if (!ok_) return ok_;
    if (auto st = file_.WriteAt(length_, piece); !st) return st;
    length_ += piece.size();
    if (auto st = sha_.Update(piece); !st) return st;
    if (!mac_) return Ok();
    if (piece.size() >= kMACLength) {
      if (auto st = mac_->Update(ByteView(tail_.data(), tail_len_)); !st) return st;
      if (auto st = mac_->Update(piece.first(piece.size() - kMACLength)); !st) return st;
      std::copy(piece.end() - kMACLength, piece.end(), tail_.begin());
      tail_len_ = kMACLength;
      return Ok();
    }
    // A short piece: the oldest bytes of tail || piece leave the hold-back.
    std::array<uint8_t, 2 * kMACLength> joined{};
    std::copy_n(tail_.begin(), tail_len_, joined.begin());
    std::copy(piece.begin(), piece.end(), joined.begin() + static_cast<ptrdiff_t>(tail_len_));
    size_t total = tail_len_ + piece.size();
    size_t spill = total > kMACLength ? total - kMACLength : 0;
    if (auto st = mac_->Update(ByteView(joined.data(), spill)); !st) return st;
    tail_len_ = total - spill;
    std::copy_n(joined.begin() + static_cast<ptrdiff_t>(spill), tail_len_, tail_.begin());
    return Ok();
  }

  Result<FetchDigests> Finish() {
    FetchDigests d;
    d.length = length_;
    auto sha = sha_.Final();
    if (!sha) return Fail(sha.error());
    d.body_sha = *sha;
    if (mac_) {
      auto mac = mac_->Final();
      if (!mac) return Fail(mac.error());
      d.mac = *mac;
    }
    d.tail = tail_;
    d.tail_len = tail_len_;
    return d;
  }

 private:
  MediaFile& file_;
  Sha256Stream sha_;
  std::optional<HmacSha256Stream> mac_;
  Status ok_;
  uint64_t length_ = 0;
  std::array<uint8_t, kMACLength> tail_{};
  size_t tail_len_ = 0;
};

// The largest body the record allows: its length padded to whole blocks plus
// the MAC when encrypted, else the named cap.
uint64_t BodyLimit(const MediaPath& path, bool encrypted);

// With the fetch done: the MAC (for encrypted media), in-place decryption
// with padding removal and the plaintext hash; or, for plain media, the hash
// of the body. The body is in file and digests describe it.
Status VerifyAndDecrypt(MediaFile& file, const MediaPath& path, const MediaKeys& keys, const FetchDigests& digests);

}  // namespace kestrel::media
