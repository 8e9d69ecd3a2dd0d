#include "protocol/media/download_to_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/format.h"
#include "protocol/media/media_file.h"

namespace kestrel::media {
namespace {

Error Errno(const char* what) { return Errorf("%s: %s", what, std::strerror(errno)); }

// mkdir -p with mode 0755 for the folders that are missing.
Status MakeParents(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(Errno("failed to create folder"));
  }
  return Ok();
}

// A new file beside path that nobody else can have opened or linked: O_EXCL refuses an existing name or symlink.
Result<std::pair<int, std::string>> TemporaryBeside(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = dir + "." + base + ".";
    for (int i = 0; i < 8; ++i) name += kChars[random() % (sizeof kChars - 1)];
    name += ".part";
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, name);
    if (errno != EEXIST) return Fail(Errno("failed to create temporary file"));
  }
  return Fail(Error::New("failed to create temporary file: no free name"));
}

}  // namespace

Status DownloadToPath(Media& media, const Context& ctx, const Downloadable& msg, const std::string& path,
                      const DownloadProgress& progress) {
  if (auto st = MakeParents(path); !st) return st;
  auto temp = TemporaryBeside(path);
  if (!temp) return Fail(temp.error());
  auto [fd, temp_path] = *temp;
  FdFile file(fd);
  Status st = media.DownloadDecryptedToFile(ctx, msg, file, progress);
  if (::close(fd) != 0 && st) st = Fail(Errno("failed to close file"));
  if (st && ::rename(temp_path.c_str(), path.c_str()) != 0) st = Fail(Errno("failed to move the download into place"));
  if (!st) ::unlink(temp_path.c_str());
  return st;
}

}  // namespace kestrel::media
