/*
 * Runs a single HTTPS exchange on a fresh libcurl handle and folds what libcurl reports into one
 * result. DoRequest keeps a Transfer on its own stack and blocks in curl_easy_perform, while the
 * header, body, upload and progress callbacks share that Transfer through their user pointer.
 * Headers arrive before the body, so OnBody can rely on the status OnHeader stored. A callback
 * that stops the transfer with an error leaves it in failure, which DoRequest reads ahead of
 * libcurl's own code. An answer other than 200 is not an error here: the caller gets its status
 * and has to judge it.
 */
#include "protocol/media/http_fetch.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/tls_context.h"
#include "protocol/media/media_errors.h"

namespace kestrel::media {
namespace {

// call_once makes concurrent first requests wait until libcurl's process-wide setup is done, which
// must precede any handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Only s is lowered, so prefix must already be in lower case: "Retry-After: 5" matches
// "retry-after:". The cast keeps bytes above 127 from reaching tolower as negative values, which
// is undefined.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Returns a view into the same characters, so the result lives no longer than s. On header lines
// this also drops the trailing CRLF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// State of one DoRequest call. The pointers are borrowed from its arguments, and received never
// exceeds max_body.
struct Transfer {
  const Context* ctx = nullptr;
  const HTTPRequest* request = nullptr;
  const BodySink* sink = nullptr;
  uint64_t max_body = 0;
  uint64_t received = 0;
  int status = 0;  // of the answer whose headers are being read
  std::string retry_after;
  std::string last_modified;
  std::optional<Error> failure;  // why a callback stopped the transfer
  bool in_body = false;          // the last answer's headers have ended, or its declared body was refused
};

// libcurl hands over one header line per call, not null-terminated. Returning anything but n makes
// it abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (a proxy's CONNECT answer comes first): start over.
    t->status = 0;
    t->in_body = false;
    t->retry_after.clear();
    t->last_modified.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // The three characters after the first space: "HTTP/1.1 404 Not Found" gives 404. If they
      // are no number, status stays 0 and the body is treated as that of a non-200 answer.
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->status);
    }
  } else if (StartsWithNoCase(line, "retry-after:")) {
    t->retry_after = std::string(Trim(line.substr(12)));
  } else if (StartsWithNoCase(line, "last-modified:")) {
    t->last_modified = std::string(Trim(line.substr(14)));
  } else if (StartsWithNoCase(line, "content-length:") && t->status == 200) {
    std::string_view v = Trim(line.substr(15));
    uint64_t declared = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
    // A number too big for uint64_t is certainly over the limit, so it is refused like any other
    // excess. A value that doesn't parse is passed over, since OnBody still counts the real bytes.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > t->max_body)) {
      t->failure = Errorf("%w: %s > %d", kErrMediaTooLarge, v, t->max_body);
      // The blank line that normally sets this will not be reached, so it is set here to have the
      // refusal reported as a BodyTransferError, as a limit hit in OnBody would be.
      t->in_body = true;
      return 0;
    }
  } else if (line == "\r\n" || line == "\n") {
    t->in_body = true;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->status != 200) return n;  // an error page is read and dropped
  // Compared by subtraction so that a huge count cannot wrap around. With max_body 100 and 90
  // received, a piece of 10 passes and one of 11 fails before the sink sees any of it.
  if (n > t->max_body - t->received) {
    t->failure = Errorf("%w: more than %d bytes", kErrMediaTooLarge, t->max_body);
    return 0;
  }
  t->received += n;
  if (auto st = (*t->sink)(ByteView(reinterpret_cast<const uint8_t*>(data), n)); !st) {
    t->failure = st.error();
    return 0;
  }
  return n;
}

// Passes the reader's count straight to libcurl, for which 0 means the end of the body. A reader
// error is kept in failure because the abort code alone carries no cause.
size_t OnReadBody(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->request->body_reader(reinterpret_cast<uint8_t*>(buf), size * count);
  if (!got) {
    t->failure = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// libcurl calls this regularly, even while no data moves, which is how cancellation reaches a
// blocked transfer: a nonzero return ends it with CURLE_ABORTED_BY_CALLBACK. The total is raised
// to at least the sent count, so 500 sent of an unknown 0 is reported as 500 of 500.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->on_upload && ulnow > 0) {
    t->request->on_upload(static_cast<uint64_t>(ulnow), static_cast<uint64_t>(std::max<curl_off_t>(ultotal, ulnow)));
  }
  return t->ctx->Done() ? 1 : 0;
}

// libcurl makes a TLS context per connection; it gets the process's trust store in place of reading its own.
CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  auto st = tls::ShareTrust(static_cast<SSL_CTX*>(ssl_ctx), pem != nullptr ? std::string_view(*pem) : std::string_view());
  return st ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Picks the codes that become a NetworkError. The rest, such as a rejected certificate, a bad
// trust store from OnSSLContext or a malformed URL, become plain errors.
bool IsNetworkFailure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Without a '?' find gives npos and the whole URL comes back. The result points into url.
std::string_view WithoutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

// Tries a plain number first, then an HTTP date, and caps both at one day: "120" gives 120
// seconds, "200000" gives 86400, "-5" gives nothing. A number with trailing text or too many
// digits falls through to the date parse and fails there.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = Trim(value);
  if (value.empty()) return std::nullopt;
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (ec == std::errc() && p == value.data() + value.size()) {
    if (secs < 0) return std::nullopt;
    return std::chrono::seconds(std::min<int64_t>(secs, 24 * 3600));
  }
  std::tm tm{};
  // strptime needs a terminated string, which a view doesn't promise.
  std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // In whole seconds: a date centuries away does not fit the clock's nanoseconds.
  const int64_t at = static_cast<int64_t>(timegm(&tm));
  const int64_t from = static_cast<int64_t>(std::chrono::system_clock::to_time_t(now));
  // A date already past means no wait, which differs from nullopt, the sign of an unusable value.
  if (at <= from) return std::chrono::seconds(0);
  return std::chrono::seconds(std::min<int64_t>(at - from, 24 * 3600));
}

Result<HTTPResponse> DoRequest(const Context& ctx, const HTTPSettings& settings, const HTTPRequest& request,
                               const BodySink& sink, uint64_t max_body) {
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail(Errorf("failed to prepare request: %w", Error::New("curl_easy_init failed")));
  CURL* c = curl.get();
  const std::string shown(WithoutQuery(request.url));
  if (settings.apply_proxy) {
    if (auto st = settings.apply_proxy(c, request.url); !st) {
      return Fail(Errorf("failed to prepare request: %w", st.error()));
    }
  }
  // A proxy, once set, also serves addresses the environment would exempt.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  // Keeps libcurl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect is handed back as its 3xx status, with its body dropped by OnBody.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024L);
  // A transfer that stalls for a minute is a network failure, not a hang.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  UseSharedTrust(c, &settings.extra_ca_pem);
  Transfer t;
  t.ctx = &ctx;
  t.request = &request;
  // For a POST, body_reader wins over body when both are set. Other methods send neither.
  if (request.method == "POST" && request.body_reader) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnReadBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_length));
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the bytes behind request.body must stay put
    // until the transfer ends. The size is set explicitly because the data may contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // No "Expect: 100-continue" round trip before an upload body.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  }
  headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  t.sink = &sink;
  t.max_body = max_body;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode code = curl_easy_perform(c);
  // in_body is read when this is called, after the transfer, so it tells whether the failure came
  // before or after the end of the headers.
  auto failed = [&](Error err) {
    return Fail(t.in_body ? Error::Make<BodyTransferError>(std::move(err)) : std::move(err));
  };
  // Must come first: for a callback's stop, libcurl knows just a generic write or abort code,
  // while failure holds the cause.
  if (t.failure) return failed(*t.failure);
  // Cancellation is returned bare, even in mid-body, and never as a BodyTransferError.
  if (code == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Fail(ctx.Err().value_or(kErrCanceled));
  if (code != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(Trim(errbuf)) : curl_easy_strerror(code);
    std::string text = Sprintf("%s %q: %s", request.method, shown, why);
    if (IsNetworkFailure(code)) return failed(Error::Make<NetworkError>(std::move(text)));
    return failed(Error::New(std::move(text)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HTTPResponse{static_cast<int>(status), std::move(t.retry_after), std::move(t.last_modified)};
}

void UseSharedTrust(CURL* curl, const std::string* extra_ca_pem) {
  // Nothing for libcurl to read: the store comes in OnSSLContext.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
  // libcurl stores the pointer itself, and OnSSLContext reads the string later, when a
  // connection's TLS context is made.
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, extra_ca_pem);
}

}  // namespace kestrel::media
