#include "session/file_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace kestrel::session {

Result<size_t> BytesSource::ReadAt(uint64_t offset, uint8_t* buf, size_t n) const {
  if (offset >= bytes_.size()) return size_t{0};
  const size_t k = std::min<uint64_t>(n, bytes_.size() - offset);
  std::memcpy(buf, bytes_.data() + offset, k);
  return k;
}

Result<size_t> FdSource::ReadAt(uint64_t offset, uint8_t* buf, size_t n) const {
  if (offset >= size_) return size_t{0};
  n = std::min<uint64_t>(n, size_ - offset);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Errorf("read error: %s", std::strerror(errno)));
    if (got == 0) break;  // the file shrank since it was opened
    done += static_cast<size_t>(got);
  }
  return done;
}

Result<Bytes> ReadHead(const FileSource& src, size_t n) {
  Bytes out(std::min<uint64_t>(n, src.Size()));
  auto got = src.ReadAt(0, out.data(), out.size());
  if (!got) return Fail(got.error());
  out.resize(*got);
  return out;
}

}  // namespace kestrel::session
