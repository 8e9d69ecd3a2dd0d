// The WebSocket under the noise socket: sends length-prefixed frames (the
// connection header in front of the first) and hands every received frame to
// the Frames queue, which has no buffer, so a slow consumer slows the reader.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "protocol/core/socket/frame.h"
#include "protocol/core/socket/frame_assembler.h"
#include "protocol/core/socket/transport_options.h"
#include "protocol/core/socket/websocket_conn.h"

namespace kestrel::socket {

struct FrameSocketConfig {
  std::string url;
  HeaderList http_headers;
  Bytes header;              // sent in front of the first frame only
  std::string extra_ca_pem;  // test trust anchor
  DialTCPFunc dial_tcp;      // null: a direct connection
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(30);
};

class FrameSocket {
 public:
  using DisconnectHandler = std::function<void(const Context& ctx, bool remote)>;
  static constexpr std::string_view kTypeName = "*socket.FrameSocket";

  FrameSocket(LoggerPtr log, FrameSocketConfig config);
  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  Status Connect(const Context& ctx);
  // Writes one frame and waits until the WebSocket took it.
  Status SendFrame(ByteView payload);
  // Queues one frame without waiting; frames go out in the order of the
  // calls. The result is set once the write finished.
  Result<std::shared_ptr<OneShot<Status>>> QueueFrame(ByteView payload);
  // Code 0 or below drops the connection; above 0 sends a close with that code.
  void Close(int code);
  bool IsConnected() const;
  // The context of the current connection, cancelled on close.
  Context GetContext() const;

  // Closed once the connection has ended; what was read before stays in order.
  Channel<Frame>& Frames() { return frames_; }
  // From now on the reader of Frames closes the socket (Close(0)) after the
  // last frame, so that the disconnect follows everything received.
  void HandCloseToConsumer() { consumer_closes_.store(true); }
  void SetOnDisconnect(DisconnectHandler handler);
  void ClearOnDisconnect();
  const FrameSocketConfig& config() const { return config_; }

 private:
  void ReadPump(std::shared_ptr<WebsocketConn> conn, Context ctx);
  std::shared_ptr<WebsocketConn> CurrentConn() const;
  std::shared_ptr<DisconnectHandler> TakeOnDisconnect();

  LoggerPtr log_;
  const FrameSocketConfig config_;
  std::mutex lock_;  // publishing a dialled connection against Close; never held across a network wait
  mutable std::mutex state_mu_;
  Context parent_ctx_;
  Context ctx_;
  std::function<void()> cancel_;
  std::shared_ptr<WebsocketConn> conn_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> consumer_closes_{false};
  bool dialing_ = false;  // under lock_
  std::shared_ptr<DisconnectHandler> on_disconnect_;
  std::mutex send_mu_;  // keeps header use and queue order in step
  Bytes header_;
  Channel<Frame> frames_{0};
  FrameAssembler assembler_;  // read pump only
  TaskGroup tasks_;           // last: stopped before the rest goes
};

void FormatTo(std::string& out, const FrameSocket& socket, const FormatSpec& spec);

}  // namespace kestrel::socket
