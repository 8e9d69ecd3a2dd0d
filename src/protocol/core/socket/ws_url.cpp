#include "protocol/core/socket/ws_url.h"

#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "base/format.h"

namespace kestrel::socket {

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

Result<WsURL> ParseWsURL(std::string_view url) {
  WsURL out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    out.port = 443;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    out.tls = false;
    out.port = 80;
    rest = url.substr(5);
  } else {
    return Fail(Errorf("unsupported websocket URL %q", url));
  }
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    out.target = std::string(rest.substr(slash));
    if (out.target.front() == '?') out.target.insert(0, "/");
  }
  if (authority.find('@') != std::string_view::npos) return Fail(Errorf("unsupported websocket URL %q", url));
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("invalid websocket URL %q", url));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Errorf("invalid websocket URL %q", url));
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Fail(Errorf("invalid websocket URL %q", url));
  out.host = std::string(host);
  bool default_port = true;
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return Fail(Errorf("invalid port in websocket URL %q", url));
    }
    default_port = value == out.port;
    out.port = static_cast<uint16_t>(value);
  }
  std::string bracketed = out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host;
  out.host_header = default_port ? bracketed : Sprintf("%s:%d", bracketed, out.port);
  if (!out.tls && !IsLoopbackHost(out.host)) {
    return Fail(Errorf("refusing unencrypted websocket to non-loopback host %q", out.host));
  }
  return out;
}

}  // namespace kestrel::socket
