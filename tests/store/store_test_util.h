// Shared helpers of the store tests: a temporary folder and the address the
// account uses.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace kestrel::store {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? std::filesystem::path(tmpl) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string DefaultAddress(const std::filesystem::path& file) {
  return "file:" + file.string() + "?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)&_pragma=journal_mode(WAL)";
}

}  // namespace kestrel::store
