// Proxy settings of the client's HTTP clients.
#include "base/format.h"
#include "protocol/core/client.h"

namespace kestrel::core {

Status Client::SetProxyAddress(std::string_view address) {
  if (address.empty()) {
    SetProxy(nullptr);
    return Ok();
  }
  auto url = ParseProxyURL(address);
  if (!url) return Fail(url.error());
  if (url->Scheme == "http" || url->Scheme == "https") {
    SetProxy([p = *url](std::string_view) -> Result<std::optional<ProxyURL>> { return p; });
    return Ok();
  }
  if (url->Scheme == "socks5" || url->Scheme == "socks5h") {
    SetSOCKSProxy(SOCKSDialer{*url});
    return Ok();
  }
  return Fail(Errorf("unsupported proxy scheme %q", url->Scheme));
}

void Client::SetProxy(ProxyFunc proxy) {
  pre_login_http_.SetProxy(proxy);
  websocket_http_.SetProxy(proxy);
  media_http_.SetProxy(std::move(proxy));
}

void Client::SetSOCKSProxy(SOCKSDialer dialer) {
  pre_login_http_.SetSOCKSDialer(dialer);
  websocket_http_.SetSOCKSDialer(dialer);
  media_http_.SetSOCKSDialer(std::move(dialer));
}

}  // namespace kestrel::core
