#include "tests/service/media/media_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "base/format.h"
#include "tests/service/media/media_codec.h"

namespace kestrel::sim {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxUploadBytes = size_t{512} << 20;

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    std::string_view part = q.substr(0, q.find('&'));
    q.remove_prefix(std::min(q.size(), part.size() + 1));
    auto eq = part.find('=');
    std::string key(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
    // Form decoding: %XX and '+'.
    std::string decoded;
    for (size_t i = 0; i < value.size(); i++) {
      if (value[i] == '+') {
        decoded += ' ';
      } else if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
        decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += value[i];
      }
    }
    out[key] = decoded;
  }
  return out;
}

bool WriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 304:
      return "Not Modified";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

}  // namespace

struct MediaServer::Answer {
  int status = 200;
  std::string body;
  std::shared_ptr<const Bytes> blob;  // served instead of body when set
  std::string retry_after;
  std::optional<size_t> declared;  // a Content-Length other than the body's
  bool cut = false;                // send only half of the body
  bool hang_up = false;            // send nothing at all
  std::vector<std::pair<std::string, std::string>> headers;
};

namespace {

MediaServer::Answer Reply(int status, std::string body) {
  MediaServer::Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

}  // namespace

Result<std::unique_ptr<MediaServer>> MediaServer::Start(const TestTls& tls, MediaServerOptions options) {
  // The server writes through OpenSSL's socket BIO, which uses write(): a
  // client that hangs up mid-body (the faults do that) must not kill the
  // test process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<MediaServer> s(new MediaServer(std::move(options)));
  s->ctx_ = SSL_CTX_new(TLS_server_method());
  if (s->ctx_ == nullptr) return Fail(Error::New("sim media: SSL_CTX_new failed"));
  BIO* cert = BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size()));
  BIO* key = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
  X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  bool ok = x && k && SSL_CTX_use_certificate(s->ctx_, x) == 1 && SSL_CTX_use_PrivateKey(s->ctx_, k) == 1;
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cert);
  BIO_free(key);
  if (!ok) return Fail(Error::New("sim media: cannot load the server certificate"));

  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s->listen_fd_ < 0 || ::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listen_fd_, 16) != 0 || ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Error::New("sim media: cannot listen on 127.0.0.1"));
  }
  s->port_ = ntohs(addr.sin_port);
  s->thread_ = std::thread([srv = s.get()] { srv->AcceptLoop(); });
  return s;
}

MediaServer::~MediaServer() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

std::string MediaServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void MediaServer::AddRoute(std::string prefix, MediaRoute route) {
  std::lock_guard<std::mutex> g(mu_);
  routes_.emplace_back(std::move(prefix), std::move(route));
}

void MediaServer::AddFault(MediaFault fault) {
  std::lock_guard<std::mutex> g(mu_);
  faults_.push_back(std::move(fault));
}

std::string MediaServer::Record(Bytes stored, const std::string& token) {
  // Under mu_. A direct path carries a query string, as the real ones do.
  std::string path = Sprintf("/v/t62.7118-24/%d_%s.enc", next_id_++, HexEncode(ByteView(BlobSha256(stored)).first(6)));
  paths_[path] = token;
  blobs_[token] = std::make_shared<const Bytes>(std::move(stored));
  return path + "?ccb=11-4&oh=01_sim&oe=68000000";
}

std::string MediaServer::StoreRaw(Bytes stored) {
  std::string token = Base64UrlEncode(BlobSha256(stored));
  std::lock_guard<std::mutex> g(mu_);
  return Record(std::move(stored), token);
}

std::optional<Bytes> MediaServer::Stored(ByteView file_enc_sha256) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = blobs_.find(Base64UrlEncode(file_enc_sha256));
  if (it == blobs_.end()) return std::nullopt;
  return *it->second;
}

std::vector<MediaRequest> MediaServer::Requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

size_t MediaServer::Count(const std::string& method) const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const MediaRequest& r) { return r.method == method; }));
}

void MediaServer::AcceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One connection at a time; a stuck client cannot hold the server for long.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Serve(fd);
    ::close(fd);
  }
}

void MediaServer::Serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  std::unique_ptr<SSL, decltype(&SSL_free)> guard(ssl, &SSL_free);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    return;
  }
  std::string head;
  char buf[16384];
  size_t header_end = std::string::npos;
  while ((header_end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHeaderBytes) return;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string body = head.substr(header_end + 4);
  head.resize(header_end);
  MediaRequest req;
  std::string_view rest = head;
  std::string_view line = rest.substr(0, rest.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  rest.remove_prefix(std::min(rest.size(), line.size() + 2));
  while (!rest.empty()) {
    std::string_view h = rest.substr(0, rest.find("\r\n"));
    rest.remove_prefix(std::min(rest.size(), h.size() + 2));
    auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(h.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers[name] = std::string(value);
  }
  size_t want = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoull(it->second);
  if (want > kMaxUploadBytes) return;
  while (body.size() < want) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return;
    body.append(buf, static_cast<size_t>(n));
  }
  body.resize(want);

  Answer a = Handle(req, body);
  std::string_view payload = a.blob ? AsText(*a.blob) : std::string_view(a.body);
  std::string out = Sprintf("HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n", a.status,
                            StatusText(a.status), a.declared.value_or(payload.size()));
  if (!a.retry_after.empty()) out += "Retry-After: " + a.retry_after + "\r\n";
  for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (!a.hang_up && WriteAll(ssl, out)) {
    WriteAll(ssl, a.cut ? payload.substr(0, payload.size() / 2) : payload);
  }
  SSL_shutdown(ssl);
  ERR_clear_error();
}

MediaServer::Answer MediaServer::Handle(MediaRequest& req, const std::string& body) {
  std::lock_guard<std::mutex> g(mu_);
  Answer a;
  auto finish = [&](Answer ans) {
    req.status = ans.status;
    requests_.push_back(req);
    return ans;
  };
  std::string_view target = req.target;
  std::string path(target.substr(0, target.find('?')));
  auto query = ParseQuery(target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1));
  auto header = [&](const char* name) {
    auto it = req.headers.find(name);
    return it == req.headers.end() ? std::string() : it->second;
  };
  for (const auto& [prefix, route] : routes_) {
    if (!path.starts_with(prefix)) continue;
    RouteAnswer r = route(req);
    Answer routed = Reply(r.status, std::move(r.body));
    routed.headers = std::move(r.headers);
    routed.cut = r.cut;
    routed.hang_up = r.hang_up;
    return finish(std::move(routed));
  }
  if (header("origin") != options_.origin || header("referer") != options_.origin + "/") {
    return finish(Reply(400, "bad origin"));
  }

  if (req.method == "POST" && path.starts_with("/mms/")) {
    std::string token = path.substr(path.rfind('/') + 1);
    if (query["auth"] != options_.auth) return finish(Reply(401, "bad auth"));
    if (query["token"] != token) return finish(Reply(400, "token mismatch"));
    if (Base64UrlEncode(BlobSha256(AsBytes(body))) != token) return finish(Reply(400, "hash mismatch"));
    std::string direct = Record(ToBytes(body), token);
    int id = next_id_;
    Answer ok;
    ok.body =
        Sprintf(R"({"url":"https://127.0.0.1:%d%s","direct_path":"%s","handle":"sim-handle-%d","object_id":"%d"})",
                port_, direct, direct, id, id);
    return finish(ok);
  }
  if (req.method == "DELETE" && path.starts_with("/mms/")) {
    std::string token = path.substr(path.rfind('/') + 1);
    if (query["auth"] != options_.auth) return finish(Reply(401, "bad auth"));
    if (query["token"] != token) return finish(Reply(400, "token mismatch"));
    auto d_md = Base64RawUrlDecode(query["d_md"]);
    if (!d_md) return finish(Reply(400, "bad d_md"));
    auto it = paths_.find(ToString(*d_md));
    if (it == paths_.end() || it->second != token) return finish(Reply(404, "not found"));
    blobs_.erase(token);
    paths_.erase(it);
    return finish(Reply(200, ""));
  }
  if (req.method != "GET") return finish(Reply(405, ""));

  auto it = paths_.find(path);
  if (it == paths_.end() || blobs_.count(it->second) == 0) return finish(Reply(404, "not found"));
  if (query["hash"] != it->second || query.count("mms-type") == 0 || query["mms-type"].empty() ||
      query.count("__wa-mms") == 0) {
    return finish(Reply(400, "bad download query"));
  }
  a.blob = blobs_[it->second];
  if (!faults_.empty()) {
    // A fault works on a copy of its own.
    a.body = ToString(*a.blob);
    a.blob.reset();
    MediaFault f = faults_.front();
    faults_.pop_front();
    switch (f.kind) {
      case MediaFault::kStatus:
        a.status = f.status;
        a.body = "fault";
        a.retry_after = f.retry_after;
        break;
      case MediaFault::kShortBody:
        a.cut = true;
        break;
      case MediaFault::kLongBody:
        a.body.append(f.extra, 'x');
        break;
      case MediaFault::kFlipByte:
        if (f.offset < a.body.size()) a.body[f.offset] = static_cast<char>(a.body[f.offset] ^ 0x01);
        break;
    }
  }
  return finish(a);
}

RefusingPort::RefusingPort() {
  // Bound but not listening: connections are refused, and no one else gets the port.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::host() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace kestrel::sim
