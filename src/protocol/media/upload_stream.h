// The pieces of a streamed upload: the encrypted file (ciphertext, then its 10-byte MAC) produced in order from a
// plaintext read by position, and the video sidecar computed over it as it passes, both in constant memory.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/media/media_keys.h"
#include "protocol/media/stream_crypto.h"

namespace kestrel::media {

// Plaintext of a known length, read by position (several passes read it again).
struct UploadSource {
  uint64_t size = 0;
  // Up to n bytes at offset into buf; fewer only at the end.
  std::function<Result<size_t>(uint64_t offset, uint8_t* buf, size_t n)> read;
};

// Bytes of the upload body sent so far, of its total; called on the transfer's thread.
using UploadProgress = std::function<void(uint64_t sent, uint64_t total)>;

// The encrypted length of a plaintext: padded to whole blocks, plus the MAC.
uint64_t EncryptedLength(uint64_t plaintext_length);

class EncryptingReader {
 public:
  EncryptingReader(const UploadSource& src, const MediaKeys& keys);
  // Up to n bytes of ciphertext||MAC into out; 0 once all were produced.
  Result<size_t> Read(uint8_t* out, size_t n);
  // The plaintext's SHA-256, once Read has answered 0.
  Result<Digest> PlainSha256() { return plain_sha_.Final(); }

 private:
  Status Refill();

  const UploadSource& src_;
  const MediaKeys& keys_;
  CbcStream cbc_;
  HmacSha256Stream mac_;
  Sha256Stream plain_sha_;
  uint64_t read_ = 0;  // plaintext consumed
  bool padded_ = false;
  bool mac_done_ = false;
  Bytes buf_;  // produced and not yet handed out, from pos_
  size_t pos_ = 0;
};

// One 10-byte HMAC per 64 KiB of the encrypted stream, each over the 16 bytes before its chunk (the IV first).
class SidecarStream {
 public:
  explicit SidecarStream(const MediaKeys& keys);
  Status Update(ByteView data);
  Result<Bytes> Final();

 private:
  Status Close();

  const MediaKeys& keys_;
  std::unique_ptr<HmacSha256Stream> mac_;
  std::array<uint8_t, 16> lead_{};
  std::array<uint8_t, 16> tail_{};  // the last 16 bytes of the open chunk
  size_t in_chunk_ = 0;
  Bytes sidecar_;
};

}  // namespace kestrel::media
