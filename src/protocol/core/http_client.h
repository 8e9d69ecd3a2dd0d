// The proxy settings of one of the client's HTTP clients. The media client
// applies them to each curl handle; the WebSocket dial opens its tunnel
// through them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/core/proxy_url.h"

typedef void CURL;

namespace kestrel::core {

// The proxy for a request to the given URL; nothing for a direct connection.
using ProxyFunc = std::function<Result<std::optional<ProxyURL>>(std::string_view request_url)>;

// A SOCKS5 proxy, dialled by curl with names resolved at the proxy.
struct SOCKSDialer {
  ProxyURL Proxy;
  std::chrono::seconds Timeout{30};
  std::chrono::seconds KeepAlive{30};
};

class HTTPClient {
 public:
  HTTPClient() = default;
  HTTPClient(const HTTPClient& other);
  HTTPClient& operator=(const HTTPClient& other);

  // A fresh transport with this proxy (none removes it).
  void SetProxy(ProxyFunc proxy);
  void SetSOCKSDialer(SOCKSDialer dialer);
  // The proxy a request to url goes through, or nothing.
  Result<std::optional<ProxyURL>> ProxyFor(std::string_view url) const;
  // Puts the proxy, dial timeout and TCP keepalive for url on a curl handle.
  Status Apply(CURL* curl, std::string_view url) const;
  std::chrono::seconds DialTimeout() const;

 private:
  mutable std::mutex mu_;
  ProxyFunc proxy_;
  std::chrono::seconds dial_timeout_{30};
  std::chrono::seconds keepalive_{30};
};

}  // namespace kestrel::core
