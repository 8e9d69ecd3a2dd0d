/*
 * Gives media transfers positioned reads and writes over either a file descriptor or a growing
 * memory buffer. Both report a read at the end as a short count, not an error, but the memory
 * version refuses gaps.
 */
#include "protocol/media/media_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace kestrel::media {
namespace {

// Reads errno, so it must be called straight after the failing system call.
Error Errno(const char* what) { return Errorf("%s: %s", what, std::strerror(errno)); }

}  // namespace

// pwrite may take just part of the data, so the loop goes on from done until all is written. An
// interrupted call is repeated. After an error, earlier parts may already be in the file.
Status FdFile::WriteAt(uint64_t offset, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Errno("write"));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// Loops over short reads, so a count below out.size() means the end of the file was reached.
Result<size_t> FdFile::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("read"));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Status FdFile::Truncate(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Fail(Errno("truncate"));
  return Ok();
}

Result<uint64_t> FdFile::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(Errno("stat"));
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace kestrel::media

namespace kestrel::media {

// An offset equal to the size appends, and a larger one fails. Writing 5 bytes at offset 8 of a
// 10-byte buffer overwrites 2 and grows it to 13.
Status MemoryFile::WriteAt(uint64_t offset, ByteView data) {
  if (offset > data_.size()) return Fail(Error::New("write past the end of the buffer"));
  if (offset + data.size() > data_.size()) data_.resize(offset + data.size());
  std::copy(data.begin(), data.end(), data_.begin() + static_cast<ptrdiff_t>(offset));
  return Ok();
}

Result<size_t> MemoryFile::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  if (offset >= data_.size()) return size_t{0};
  size_t n = std::min<size_t>(out.size(), data_.size() - offset);
  std::copy_n(data_.begin() + static_cast<ptrdiff_t>(offset), n, out.begin());
  return n;
}

// Can only shrink or keep the size, whereas ftruncate in FdFile can also extend a file.
Status MemoryFile::Truncate(uint64_t size) {
  if (size > data_.size()) return Fail(Error::New("truncate past the end of the buffer"));
  data_.resize(size);
  return Ok();
}

}  // namespace kestrel::media
