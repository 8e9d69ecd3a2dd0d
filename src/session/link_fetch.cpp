/*
 * Makes HEAD and GET requests for links with libcurl and derives file names from their addresses.
 * Prepare sets up a handle whose callbacks share one Transfer: the header callback tracks the
 * current answer's status, the body callback writes to a temporary file by that status, and the
 * progress callback watches the context. A callback that stops a transfer leaves its reason in the
 * Transfer, because curl itself reports only a general error code.
 */
#include "session/link_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "protocol/media/http_fetch.h"
#include "session/file_names.h"

namespace kestrel::session {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// curl's global setup must finish before handles are used, and call_once makes concurrent first
// requests wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one request, reached by the callbacks through a raw pointer, so it must outlive the
// perform call. An fd of -1 means that no body is wanted.
struct Transfer {
  const Context* ctx = nullptr;
  uint64_t max_body = 0;
  int status = 0;  // of the answer being read
  uint64_t received = 0;
  int fd = -1;
  std::optional<Error> body_error;
};

// Compares without regard to case, but lowers only the line; name must already be in lower case.
bool HeaderIs(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Each redirect brings its own status line, so the status starts afresh and a 302 page is not
    // taken for the file.
    t->status = 0;
    const size_t sp = line.find(' ');
    // The three digits after the space are needed: in "HTTP/1.1 200" the space is at 8, so the
    // line must have at least 12 characters.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      std::from_chars(line.data() + sp + 1, line.data() + sp + 4, t->status);
    }
  } else if (t->fd >= 0 && t->status == 200 && HeaderIs(line, "content-length:")) {
    // An announced body beyond the bound is refused before it comes.
    std::string_view v = line.substr(15);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // A length too big for 64 bits counts as too large as well; one that does not parse is
    // ignored, and OnBody still enforces the bound.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > t->max_body)) {
      t->body_error = Errorf("the file is larger than %d bytes", t->max_body);
      // Returning fewer bytes than were given makes curl abort the transfer.
      return 0;
    }
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->status != 200 || t->fd < 0) return n;  // an error page is dropped
  // Written as a subtraction so that the sum cannot overflow; received never exceeds max_body, so
  // the difference cannot wrap. With a bound of 100 and 90 received, a piece of 11 is refused
  // whole.
  if (n > t->max_body - t->received) {
    t->body_error = Errorf("the file is larger than %d bytes", t->max_body);
    return 0;
  }
  // A write may take only part of the piece or be interrupted by a signal, so it goes on until all
  // n bytes are stored.
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t->body_error = Errorf("failed to write temporary file: %s", std::strerror(errno));
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  t->received += n;
  return n;
}

// A nonzero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, which Failure turns back into
// the context's error.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// A handle for url with the bounds every link request has.
Result<std::unique_ptr<CURL, CurlDeleter>> Prepare(std::string_view url, const LinkFetchOptions& options,
                                                   std::chrono::seconds timeout, Transfer& t) {
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail(Error::New("curl_easy_init failed"));
  CURL* c = curl.get();
  const std::string u(url);
  if (options.apply_proxy) {
    if (auto st = options.apply_proxy(c, u); !st) return Fail(st.error());
    // The account's proxy serves every address, the environment's exemptions notwithstanding.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  }
  // curl copies string options, so u may go when this function returns.
  curl_easy_setopt(c, CURLOPT_URL, u.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxLinkRedirects));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // The progress callback runs only while NOPROGRESS is off; without this line, cancelling the
  // context would not stop a transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  media::UseSharedTrust(c, nullptr);
  return curl;
}

Error Failure(CURLcode code, const Context& ctx) {
  if (code == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err().value_or(kErrCanceled);
  return Error::New(curl_easy_strerror(code));
}

// Decodes valid escapes and keeps the rest as it stands: "a%20b" becomes "a b", while "50%" and
// "%zz" are unchanged. The result may hold any byte, including a slash or a zero byte.
std::string PercentDecoded(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
      int v = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Closes the descriptor held so far before taking over the other's, and sets the source to -1 so
// that only one destructor closes it.
TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LinkHead> head_link(const Context& ctx, std::string_view url, const LinkFetchOptions& options) {
  Transfer t;
  t.ctx = &ctx;
  auto curl = Prepare(url, options, kLinkHeadTimeout, t);
  if (!curl) return Fail(curl.error());
  // Turns the prepared request into a HEAD; the Transfer keeps its fd of -1, so the size bound is
  // not applied.
  curl_easy_setopt(curl->get(), CURLOPT_NOBODY, 1L);
  const CURLcode rc = curl_easy_perform(curl->get());
  if (rc != CURLE_OK) return Fail(Failure(rc, ctx));
  LinkHead head;
  long status = 0;
  curl_easy_getinfo(curl->get(), CURLINFO_RESPONSE_CODE, &status);
  head.status = static_cast<int>(status);
  // curl gives -1 when the length is unknown, and that value is passed on in head.length.
  curl_off_t length = -1;
  curl_easy_getinfo(curl->get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  head.length = length;
  return head;
}

tl::expected<LinkBody, LinkError> get_link(const Context& ctx, std::string_view url, const LinkFetchOptions& options) {
  LinkBody body;
  // O_TMPFILE creates a file without a name, so nothing has to be unlinked: its space is released
  // once the last descriptor is closed.
  const int fd = ::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    return tl::unexpected(
        LinkError{LinkError::kBody, Errorf("failed to create temporary file: %s", std::strerror(errno))});
  }
  // Ownership passes before anything else can fail, so each return below closes the file; t.fd
  // only borrows it.
  body.file = TempFile(fd);
  Transfer t;
  t.ctx = &ctx;
  t.fd = fd;
  t.max_body = options.max_body;
  auto curl = Prepare(url, options, kLinkGetTimeout, t);
  if (!curl) return tl::unexpected(LinkError{LinkError::kRequest, curl.error()});
  const CURLcode rc = curl_easy_perform(curl->get());
  // Checked before rc, since curl would describe a refused or failed write only as a general write
  // error.
  if (t.body_error) return tl::unexpected(LinkError{LinkError::kBody, *t.body_error});
  if (rc != CURLE_OK) {
    // A transfer cut off after the answer began is a download error; one that never got an answer is not.
    const LinkError::Kind kind = t.status == 200 ? LinkError::kBody : LinkError::kRequest;
    return tl::unexpected(LinkError{kind, Failure(rc, ctx)});
  }
  long status = 0;
  curl_easy_getinfo(curl->get(), CURLINFO_RESPONSE_CODE, &status);
  // An answer other than 200 is no error here: the caller gets its status with an empty file and
  // size 0.
  body.status = static_cast<int>(status);
  char* effective = nullptr;
  curl_easy_getinfo(curl->get(), CURLINFO_EFFECTIVE_URL, &effective);
  // The address after redirects; curl owns that text and frees it with the handle, hence the copy.
  body.final_url = effective != nullptr ? effective : std::string(url);
  body.size = t.received;
  return body;
}

// Takes the last path segment, leaving out query and fragment: for the path "/a/b%20c.pdf" the
// name handed to sanitize_file_name is "b c.pdf". An address that does not parse, or a path ending
// in a slash, gives "file".
std::string file_name_from_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  std::string path;
  char* raw = nullptr;
  const std::string text(url);
  if (u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PATH, &raw, 0) == CURLUE_OK && raw != nullptr) {
    path = raw;
    curl_free(raw);
  }
  const std::string_view last =
      std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (last.empty()) return "file";
  // Decoding comes after the split, so an escaped slash does not cut the name; it must come before
  // sanitizing, which would otherwise miss characters hidden in escapes.
  return sanitize_file_name(PercentDecoded(last));
}

}  // namespace kestrel::session
