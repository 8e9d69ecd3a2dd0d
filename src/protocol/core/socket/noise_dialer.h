// Opens the encrypted transport: dials the WebSocket with the upgrade headers,
// then runs the handshake on it.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "protocol/core/socket/handshake.h"
#include "protocol/core/socket/noise_socket.h"
#include "protocol/core/socket/transport_options.h"

namespace kestrel::socket {

// "Origin", "Cache-Control" and "Pragma", "User-Agent" when there is one, then
// every extra header, replacing same-named ones (names compare case-blind).
HeaderList UpgradeHeaders(std::string_view origin, std::string_view user_agent, const HeaderList& extra);

// A frame socket for opts (already filled with defaults) with the connection header.
FrameSocketConfig MakeFrameSocketConfig(const TransportOptions& opts, HeaderList headers);

// Connects a new frame socket and runs the handshake with a fresh ephemeral
// key. Either failure closes the socket at once; a handshake failure reads
// "noise handshake failed: " and the step's error. The root key, clock and
// handshake wait of `config` are taken from opts.
Result<std::shared_ptr<NoiseSocket>> OpenNoiseSocket(const Context& ctx, const TransportOptions& opts,
                                                     HeaderList headers, HandshakeConfig config, LoggerPtr log);

}  // namespace kestrel::socket
