// WebSocket endpoint addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrel::socket {

struct WsURL {
  bool tls = true;
  std::string host;  // without IPv6 brackets
  uint16_t port = 443;
  std::string target = "/";  // path and query
  std::string host_header;   // host, with the port when it is not the scheme's default
};

// Accepts wss:// everywhere and ws:// only for loopback hosts (127.0.0.0/8,
// ::1, localhost), so that an unencrypted endpoint can only be a local test.
Result<WsURL> ParseWsURL(std::string_view url);

bool IsLoopbackHost(std::string_view host);

}  // namespace kestrel::socket
