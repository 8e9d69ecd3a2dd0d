// One WebSocket client connection, driven on an I/O thread of its own: every
// Beast operation runs there; other threads wait for results or queue writes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "protocol/core/socket/transport_options.h"

namespace kestrel::socket {

struct DialConfig {
  std::string url;
  HeaderList headers;        // upgrade request headers, in order
  std::string extra_ca_pem;  // added to the system trust store for wss://
  DialTCPFunc dial_tcp;      // null: resolve and connect directly
};

class WebsocketConn {
 public:
  struct Message {
    std::shared_ptr<const Bytes> data;
    bool binary = true;
    int opcode = 2;  // the WebSocket opcode: 1 text, 2 binary
  };

  virtual ~WebsocketConn() = default;

  // Waits for the next message. One reader at a time; fails once the
  // connection has ended, with kErrClosedByServer when the server closed it.
  virtual Result<Message> Read() = 0;
  // Queues one binary message; messages go out in the order of the calls.
  // done runs on the I/O thread when the write has finished or failed.
  virtual void Write(std::shared_ptr<const Bytes> message, std::function<void(Status)> done) = 0;
  // Sends a close frame with this code and waits (bounded) for the close.
  virtual Status Close(uint16_t code) = 0;
  // Drops the connection at once; pending operations fail.
  virtual void ForceClose() = 0;
};

// Dials and upgrades. A refused upgrade fails with an ErrWithStatusCode.
Result<std::unique_ptr<WebsocketConn>> DialWebsocket(const Context& ctx, const DialConfig& config, LoggerPtr log);

}  // namespace kestrel::socket
