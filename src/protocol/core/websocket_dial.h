// Opens the client's encrypted socket: the upgrade headers, the proxy of the
// chosen HTTP client, the dial and the handshake.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "protocol/core/http_client.h"
#include "protocol/core/socket/handshake.h"
#include "protocol/core/socket/noise_socket.h"
#include "protocol/core/socket/transport_options.h"

namespace kestrel::core {

struct WebsocketDialRequest {
  socket::TransportOptions transport;
  std::string user_agent;
  socket::HeaderList extra_headers;
  const HTTPClient* http = nullptr;
};

// A proxy that cannot be used fails the dial; it never falls back to a direct connection.
Result<std::shared_ptr<socket::NoiseSocket>> DialNoiseSocket(const Context& ctx, const WebsocketDialRequest& req,
                                                             socket::HandshakeConfig hs, const LoggerPtr& log);

}  // namespace kestrel::core
