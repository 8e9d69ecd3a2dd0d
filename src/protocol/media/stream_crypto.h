// Incremental SHA-256, HMAC-SHA256 and AES-256-CBC (no padding), so that
// media is hashed, verified and decrypted in pieces with constant memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel::media {

using Digest = std::array<uint8_t, 32>;

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  Status Update(ByteView data);
  Result<Digest> Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class HmacSha256Stream {
 public:
  explicit HmacSha256Stream(ByteView key);
  ~HmacSha256Stream();
  HmacSha256Stream(const HmacSha256Stream&) = delete;
  HmacSha256Stream& operator=(const HmacSha256Stream&) = delete;
  Status Update(ByteView data);
  Result<Digest> Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// AES-256-CBC over whole blocks; padding is the caller's.
class CbcStream {
 public:
  CbcStream(ByteView key, ByteView iv, bool encrypt);
  ~CbcStream();
  CbcStream(const CbcStream&) = delete;
  CbcStream& operator=(const CbcStream&) = delete;
  // in and out may be the same buffer; in.size() must be a multiple of 16.
  Status Update(ByteView in, uint8_t* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Constant-time comparison of equal-length byte strings (false when the
// lengths differ).
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace kestrel::media
