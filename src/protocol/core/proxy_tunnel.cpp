#include "protocol/core/proxy_tunnel.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/format.h"

namespace kestrel::core {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

int AbortWhenDone(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(clientp)->Done() ? 1 : 0;
}

}  // namespace

void EnsureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TunnelSocket::~TunnelSocket() {
  if (fd_ >= 0) ::close(fd_);
}

TunnelSocket& TunnelSocket::operator=(TunnelSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Result<TunnelSocket> OpenProxyTunnel(const Context& ctx, const ProxyURL& proxy, const std::string& host,
                                     uint16_t port, std::chrono::seconds timeout) {
  EnsureCurlInitialized();
  CurlPtr curl(curl_easy_init());
  if (!curl) return Fail(Error::New("failed to create curl handle for proxy tunnel"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Plain http: curl only opens the tunnel; TLS and the upgrade run on top of it.
  std::string target = Sprintf("http://%s:%d/", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
  std::string proxy_url = proxy.CurlURL();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy_url.c_str());
  if (proxy.Scheme == "http" || proxy.Scheme == "https") curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &AbortWhenDone);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (ctx.Done()) return Fail(*ctx.Err());
    std::string detail = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Fail(Errorf("failed to open tunnel to %s:%d through proxy %s: %s", host, port, proxy.Redacted(), detail));
  }
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
    return Fail(Errorf("failed to open tunnel to %s:%d through proxy %s: no socket", host, port, proxy.Redacted()));
  }
  // curl closes its own descriptor on cleanup; the copy stays open for the caller.
  int fd = ::dup(sock);
  if (fd < 0) return Fail(Errorf("failed to take over proxy tunnel socket: %s", std::string(strerror(errno))));
  return TunnelSocket(fd);
}

}  // namespace kestrel::core
