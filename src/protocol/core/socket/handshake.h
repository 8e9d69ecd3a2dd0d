// The client side of the Noise XX handshake over a connected frame socket.
#pragma once

#include <chrono>
#include <memory>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/logger.h"
#include "protocol/core/socket/frame_socket.h"
#include "protocol/core/socket/noise_socket.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace kestrel::socket {

struct HandshakeConfig {
  crypto::X25519KeyPair ephemeral;  // fresh for every connection
  crypto::Key32 noise_priv{};
  crypto::Key32 noise_pub{};
  // The login or registration record; null fails the handshake.
  std::shared_ptr<const WAWebProtobufsWa6::ClientPayload> payload;
  Bytes root_key;
  ClockPtr clock;
  std::chrono::nanoseconds handshake_wait = std::chrono::seconds(20);
  FrameHandler on_frame;
  NoiseDisconnectHandler on_disconnect;
  LoggerPtr log;
};

class NoiseHandshake;

// Steps 1 and 4 to 10 on their own, for DoHandshake and the fuzzer: starts the
// symmetric state, then turns the server hello into the encoded client finish.
Status StartHandshake(NoiseHandshake& nh, const HandshakeConfig& config);
Result<Bytes> ProcessServerHello(NoiseHandshake& nh, ByteView response, const HandshakeConfig& config);

// Runs every step; the errors are the steps' own, unwrapped. On success the
// returned socket owns fs and has started its consumer.
Result<std::shared_ptr<NoiseSocket>> DoHandshake(const Context& ctx, std::shared_ptr<FrameSocket> fs,
                                                 const HandshakeConfig& config);

}  // namespace kestrel::socket
