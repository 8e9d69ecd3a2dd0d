#include "protocol/core/socket/noise_socket.h"

namespace kestrel::socket {

std::shared_ptr<NoiseSocket> NoiseSocket::Create(std::shared_ptr<FrameSocket> fs, gcmutil::Cipher write_key,
                                                 gcmutil::Cipher read_key, FrameHandler on_frame,
                                                 NoiseDisconnectHandler on_disconnect, LoggerPtr log) {
  std::shared_ptr<NoiseSocket> ns(
      new NoiseSocket(std::move(fs), std::move(write_key), std::move(read_key), std::move(on_frame), std::move(log)));
  std::weak_ptr<NoiseSocket> weak = ns;
  if (on_disconnect) {
    ns->fs_->SetOnDisconnect([weak, on_disconnect = std::move(on_disconnect)](const Context& ctx, bool remote) {
      if (auto self = weak.lock()) on_disconnect(ctx, *self, remote);
    });
  }
  ns->fs_->HandCloseToConsumer();
  ns->tasks_.Go("noise frame consumer",
                [weak, fs = ns->fs_, ctx = ns->consumer_ctx_](const Context&) { Consume(weak, fs, ctx); });
  return ns;
}

NoiseSocket::NoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::Cipher write_key, gcmutil::Cipher read_key,
                         FrameHandler on_frame, LoggerPtr log)
    : fs_(std::move(fs)),
      log_(std::move(log)),
      on_frame_(std::move(on_frame)),
      write_key_(std::move(write_key)),
      read_key_(std::move(read_key)),
      tasks_(log_) {
  auto [ctx, cancel] = WithCancel(fs_->GetContext());
  consumer_ctx_ = ctx;
  stop_consumer_ = cancel;
}

NoiseSocket::~NoiseSocket() {
  stop_consumer_();
  tasks_.Stop();
}

Status NoiseSocket::SendFrame(const Context& ctx, ByteView plaintext) {
  std::shared_ptr<OneShot<Status>> written;
  {
    std::lock_guard<std::mutex> g(write_mu_);
    if (ctx.Done()) return Fail(*ctx.Err());
    auto ciphertext = write_key_.Seal(gcmutil::CounterNonce(write_counter_), plaintext, {});
    if (!ciphertext) return Fail(ciphertext.error());
    auto queued = fs_->QueueFrame(*ciphertext);
    // A refused frame never left this process, so its counter is not used up:
    // skipping it would break the server's decryption of every later frame.
    if (!queued) return Fail(queued.error());
    ++write_counter_;
    written = std::move(*queued);
  }
  auto result = written->Wait(ctx);
  if (!result) return Fail(result.error());
  return *result;
}

void NoiseSocket::Stop(bool disconnect, bool keep_handler) {
  if (destroyed_.exchange(true)) return;
  stop_consumer_();
  if (!keep_handler) fs_->ClearOnDisconnect();
  if (disconnect) fs_->Close(1000);
}

// Holds the socket only while it handles a frame, so that a frame handler may
// drop the last reference; after that only its own copies are touched. When
// the connection ends, the close (and with it the disconnect handler) comes
// only after the last frame was handled, so that whatever that frame said
// about the close is known by then.
void NoiseSocket::Consume(std::weak_ptr<NoiseSocket> weak, std::shared_ptr<FrameSocket> fs, Context ctx) {
  for (;;) {
    auto frame = fs->Frames().Receive(ctx);
    if (!frame) {
      if (!ctx.Done()) fs->Close(0);
      return;
    }
    auto self = weak.lock();
    if (!self) return;
    self->ReceiveFrame(ctx, *frame);
  }
}

void NoiseSocket::ReceiveFrame(const Context& ctx, const Frame& frame) {
  auto plaintext = read_key_.Open(gcmutil::CounterNonce(read_counter_), frame.data, {});
  ++read_counter_;
  if (!plaintext) {
    log_->Warnf("Failed to decrypt frame: %v", plaintext.error());
    return;
  }
  if (!on_frame_) return;
  RunGuarded(log_, "frame handler", [&] { on_frame_(ctx, *plaintext); });
}

}  // namespace kestrel::socket
