// Random access to the bytes of a file to send, from memory or from one open descriptor, so that the checks read only
// what they need and the upload streams instead of holding the file whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel::session {

class FileSource {
 public:
  virtual ~FileSource() = default;
  virtual uint64_t Size() const = 0;
  // Up to n bytes from offset into buf; fewer only at the end.
  virtual Result<size_t> ReadAt(uint64_t offset, uint8_t* buf, size_t n) const = 0;
};

class BytesSource final : public FileSource {
 public:
  explicit BytesSource(ByteView bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  Result<size_t> ReadAt(uint64_t offset, uint8_t* buf, size_t n) const override;

 private:
  ByteView bytes_;
};

// Reads through a descriptor it does not own, by position, so the file may already be unlinked.
class FdSource final : public FileSource {
 public:
  FdSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  Result<size_t> ReadAt(uint64_t offset, uint8_t* buf, size_t n) const override;

 private:
  int fd_;
  uint64_t size_;
};

// The first bytes of a source, at most n.
Result<Bytes> ReadHead(const FileSource& src, size_t n);

}  // namespace kestrel::session
