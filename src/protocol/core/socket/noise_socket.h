// The encrypted transport after the handshake: seals outgoing frames with the
// write key and opens incoming ones with the read key, each with its own
// counter as the nonce.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "protocol/core/socket/frame_socket.h"
#include "protocol/core/socket/gcmutil.h"

namespace kestrel::socket {

class NoiseSocket;

struct TransportKeys {
  gcmutil::Cipher write;
  gcmutil::Cipher read;
};

using FrameHandler = std::function<void(const Context& ctx, ByteView frame)>;
using NoiseDisconnectHandler = std::function<void(const Context& ctx, NoiseSocket& socket, bool remote)>;

class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  static constexpr std::string_view kTypeName = "*socket.NoiseSocket";

  static std::shared_ptr<NoiseSocket> Create(std::shared_ptr<FrameSocket> fs, gcmutil::Cipher write_key,
                                             gcmutil::Cipher read_key, FrameHandler on_frame,
                                             NoiseDisconnectHandler on_disconnect, LoggerPtr log);
  ~NoiseSocket();
  NoiseSocket(const NoiseSocket&) = delete;
  NoiseSocket& operator=(const NoiseSocket&) = delete;

  // Frames reach the WebSocket in counter order even when ctx ends while one
  // is being written: the ciphertext is queued under the write lock, and only
  // the wait for its write is given up.
  Status SendFrame(const Context& ctx, ByteView plaintext);
  // Only the first call acts.
  void Stop(bool disconnect, bool keep_handler);
  // Waits for the frame consumer to end, which it does soon after Stop or the
  // end of the connection; on the consumer's own thread it returns at once.
  // An owner calls it before letting go, so that the consumer never holds the
  // last reference and outlives it.
  void Join() { tasks_.Wait(); }
  bool IsConnected() const { return fs_->IsConnected(); }
  FrameSocket& frame_socket() { return *fs_; }
  const std::shared_ptr<FrameSocket>& shared_frame_socket() const { return fs_; }

 private:
  NoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::Cipher write_key, gcmutil::Cipher read_key,
              FrameHandler on_frame, LoggerPtr log);
  static void Consume(std::weak_ptr<NoiseSocket> weak, std::shared_ptr<FrameSocket> fs, Context ctx);
  void ReceiveFrame(const Context& ctx, const Frame& frame);

  std::shared_ptr<FrameSocket> fs_;
  LoggerPtr log_;
  FrameHandler on_frame_;
  const gcmutil::Cipher write_key_;
  const gcmutil::Cipher read_key_;
  std::mutex write_mu_;
  uint32_t write_counter_ = 0;  // under write_mu_
  uint32_t read_counter_ = 0;   // consumer task only
  std::atomic<bool> destroyed_{false};
  Context consumer_ctx_;
  std::function<void()> stop_consumer_;
  TaskGroup tasks_;  // last: stopped before the rest goes
};

}  // namespace kestrel::socket
