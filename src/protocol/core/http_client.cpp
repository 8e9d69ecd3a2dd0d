#include "protocol/core/http_client.h"

#include <curl/curl.h>

#include "base/format.h"

namespace kestrel::core {

HTTPClient::HTTPClient(const HTTPClient& other) {
  std::lock_guard<std::mutex> g(other.mu_);
  proxy_ = other.proxy_;
  dial_timeout_ = other.dial_timeout_;
  keepalive_ = other.keepalive_;
}

HTTPClient& HTTPClient::operator=(const HTTPClient& other) {
  if (this == &other) return *this;
  std::scoped_lock g(mu_, other.mu_);
  proxy_ = other.proxy_;
  dial_timeout_ = other.dial_timeout_;
  keepalive_ = other.keepalive_;
  return *this;
}

void HTTPClient::SetProxy(ProxyFunc proxy) {
  std::lock_guard<std::mutex> g(mu_);
  proxy_ = std::move(proxy);
  dial_timeout_ = std::chrono::seconds(30);
  keepalive_ = std::chrono::seconds(30);
}

void HTTPClient::SetSOCKSDialer(SOCKSDialer dialer) {
  // Names resolve at the proxy, not here.
  if (dialer.Proxy.Scheme == "socks5") dialer.Proxy.Scheme = "socks5h";
  std::lock_guard<std::mutex> g(mu_);
  proxy_ = [p = dialer.Proxy](std::string_view) -> Result<std::optional<ProxyURL>> { return p; };
  dial_timeout_ = dialer.Timeout;
  keepalive_ = dialer.KeepAlive;
}

Result<std::optional<ProxyURL>> HTTPClient::ProxyFor(std::string_view url) const {
  ProxyFunc proxy;
  {
    std::lock_guard<std::mutex> g(mu_);
    proxy = proxy_;
  }
  if (!proxy) return std::optional<ProxyURL>();
  return proxy(url);
}

std::chrono::seconds HTTPClient::DialTimeout() const {
  std::lock_guard<std::mutex> g(mu_);
  return dial_timeout_;
}

Status HTTPClient::Apply(CURL* curl, std::string_view url) const {
  auto proxy = ProxyFor(url);
  if (!proxy) return Fail(proxy.error());
  std::chrono::seconds dial, keepalive;
  {
    std::lock_guard<std::mutex> g(mu_);
    dial = dial_timeout_;
    keepalive = keepalive_;
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(dial.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(keepalive.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(keepalive.count()));
  if (proxy->has_value()) {
    // curl copies option strings, so the temporary is enough.
    std::string proxy_url = (*proxy)->CurlURL();
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_url.c_str());
  } else {
    // No environment proxy either: only what the client was told.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
  return Ok();
}

}  // namespace kestrel::core
