// Requests on a link the user typed: bounded in time, in redirects and in body size, through the account's proxy
// when one is set. A body goes into an unnamed temporary file, never whole into memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

typedef void CURL;

namespace kestrel::session {

inline constexpr int kMaxLinkRedirects = 5;
inline constexpr std::chrono::seconds kLinkHeadTimeout{15};
inline constexpr std::chrono::seconds kLinkGetTimeout{120};

struct LinkFetchOptions {
  // Puts the account's proxy (or an explicit "none") on a handle; unset: no proxy.
  std::function<Status(CURL* curl, std::string_view url)> apply_proxy;
  uint64_t max_body = 0;
};

struct LinkHead {
  int status = 0;
  int64_t length = -1;  // announced; -1 when unknown
};

// An open descriptor that closes itself.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(int fd) : fd_(fd) {}
  TempFile(TempFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct LinkBody {
  int status = 0;
  std::string final_url;  // after redirects
  TempFile file;          // the body of a 200 answer
  uint64_t size = 0;
};

// Kinds of failure, for the caller's texts: the request did not happen, or its body could not be taken.
struct LinkError {
  enum Kind { kRequest, kBody } kind = kRequest;
  Error error;
};

Result<LinkHead> head_link(const Context& ctx, std::string_view url, const LinkFetchOptions& options);
tl::expected<LinkBody, LinkError> get_link(const Context& ctx, std::string_view url, const LinkFetchOptions& options);

// The file name a URL names: its last path element, percent-decoded and made safe; "file" when it has none.
std::string file_name_from_url(std::string_view url);

}  // namespace kestrel::session
