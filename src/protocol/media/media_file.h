// A writable, seekable and truncatable file that a download streams into.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel::media {

class MediaFile {
 public:
  virtual ~MediaFile() = default;
  virtual Status WriteAt(uint64_t offset, ByteView data) = 0;
  // Reads up to out.size() bytes; fewer only at the end of the file.
  virtual Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) = 0;
  virtual Status Truncate(uint64_t size) = 0;
  virtual Result<uint64_t> Size() = 0;
};

// Over an open file descriptor, which stays the caller's.
class FdFile final : public MediaFile {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  Status WriteAt(uint64_t offset, ByteView data) override;
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) override;
  Status Truncate(uint64_t size) override;
  Result<uint64_t> Size() override;

 private:
  int fd_;
};

}  // namespace kestrel::media

namespace kestrel::media {

// In memory, for downloads that return their bytes.
class MemoryFile final : public MediaFile {
 public:
  Status WriteAt(uint64_t offset, ByteView data) override;
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) override;
  Status Truncate(uint64_t size) override;
  Result<uint64_t> Size() override { return data_.size(); }
  Bytes Take() { return std::move(data_); }

 private:
  Bytes data_;
};

}  // namespace kestrel::media
