#include "protocol/core/socket/frame_socket.h"

#include "protocol/core/socket/service_constants.h"
#include "protocol/core/socket/socket_errors.h"

namespace kestrel::socket {

FrameSocket::FrameSocket(LoggerPtr log, FrameSocketConfig config)
    : log_(std::move(log)), config_(std::move(config)), header_(config_.header), assembler_(log_), tasks_(log_) {}

FrameSocket::~FrameSocket() {
  ClearOnDisconnect();
  Close(0);
  tasks_.Stop();
}

void FormatTo(std::string& out, const FrameSocket& socket, const FormatSpec& spec) {
  FieldWriter(out, spec, "socket.FrameSocket").Field("URL", socket.config().url).Done();
}

std::shared_ptr<WebsocketConn> FrameSocket::CurrentConn() const {
  std::lock_guard<std::mutex> g(state_mu_);
  return conn_;
}

Status FrameSocket::Connect(const Context& ctx) {
  Context child;
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (CurrentConn() || dialing_) return Fail(kErrSocketAlreadyOpen);
    if (closed_.load()) return Fail(kErrSocketClosed);
    auto [c, cancel_fn] = WithCancel(ctx);
    child = c;
    cancel = cancel_fn;
    dialing_ = true;
    std::lock_guard<std::mutex> s(state_mu_);
    parent_ctx_ = ctx;
    ctx_ = child;
    cancel_ = cancel;
  }
  log_->Debugf("Dialing %s", config_.url);
  // The dial runs without the lock: Close cancels it through the context.
  auto [dial_ctx, dial_done] = WithTimeout(child, config_.dial_timeout);
  auto conn = DialWebsocket(
      dial_ctx, DialConfig{config_.url, config_.http_headers, config_.extra_ca_pem, config_.dial_tcp}, log_);
  dial_done();
  if (!conn) {
    {
      std::lock_guard<std::mutex> g(lock_);
      dialing_ = false;
    }
    cancel();
    return Fail(Extend(kErrDialFailed, ": " + conn.error().Message(), conn.error()));
  }
  std::shared_ptr<WebsocketConn> shared = std::move(*conn);
  {
    std::lock_guard<std::mutex> g(lock_);
    dialing_ = false;
    if (closed_.load()) {
      shared->ForceClose();
      return Fail(Extend(kErrDialFailed, ": " + kErrSocketClosed.Message(), kErrSocketClosed));
    }
    std::lock_guard<std::mutex> s(state_mu_);
    conn_ = shared;
  }
  connected_.store(true);
  // A cancelled parent ends the connection as the read pump sees it.
  std::weak_ptr<WebsocketConn> weak = shared;
  child.OnDone([weak] {
    if (auto c = weak.lock()) c->ForceClose();
  });
  tasks_.Go("frame read pump", [this, shared, child](const Context&) { ReadPump(shared, child); });
  return Ok();
}

void FrameSocket::ReadPump(std::shared_ptr<WebsocketConn> conn, Context ctx) {
  log_->Debugf("Frame websocket read pump starting %p", *this);
  for (;;) {
    auto msg = conn->Read();
    if (!msg) {
      if (closed_.load() || ctx.Done()) break;
      if (Is(msg.error(), kErrClosedByServer)) {
        log_->Debugf("Websocket closed by the server");
      } else {
        log_->Errorf("Error reading from websocket: %v", msg.error());
      }
      break;
    }
    if (!msg->binary) {
      log_->Warnf("Got unexpected websocket message type %d", msg->opcode);
      continue;
    }
    assembler_.Process(msg->data, [&](Frame frame) {
      // A frame nobody takes before the connection ends is dropped.
      (void)frames_.Send(ctx, std::move(frame));
    });
  }
  conn.reset();
  log_->Debugf("Frame websocket read pump exiting %p", *this);
  // The consumer still holds the last frames; it closes the socket once it has
  // handled them. Without one (during the handshake) the socket closes here.
  frames_.Close();
  if (!consumer_closes_.load()) tasks_.Go("frame socket close", [this](const Context&) { Close(0); });
}

Result<std::shared_ptr<OneShot<Status>>> FrameSocket::QueueFrame(ByteView payload) {
  std::lock_guard<std::mutex> g(send_mu_);
  auto conn = CurrentConn();
  if (!conn) return Fail(kErrSocketClosed);
  if (payload.size() >= kFrameMaxSize) {
    return Fail(Extend(kErrFrameTooLarge, Sprintf(" (got %d bytes, max %d bytes)", payload.size(), kFrameMaxSize)));
  }
  auto message = std::make_shared<Bytes>();
  message->reserve(header_.size() + kFrameLengthSize + payload.size());
  message->insert(message->end(), header_.begin(), header_.end());
  header_.clear();
  message->push_back(static_cast<uint8_t>(payload.size() >> 16));
  message->push_back(static_cast<uint8_t>(payload.size() >> 8));
  message->push_back(static_cast<uint8_t>(payload.size()));
  message->insert(message->end(), payload.begin(), payload.end());
  auto done = std::make_shared<OneShot<Status>>();
  conn->Write(std::move(message), [done](Status st) { done->Set(std::move(st)); });
  return done;
}

Status FrameSocket::SendFrame(ByteView payload) {
  auto queued = QueueFrame(payload);
  if (!queued) return Fail(queued.error());
  // Always completes: a closed connection fails its pending writes.
  return *(*queued)->Wait(Context::Background());
}

void FrameSocket::Close(int code) {
  std::shared_ptr<WebsocketConn> conn;
  Context parent;
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_.exchange(true)) return;
    std::lock_guard<std::mutex> s(state_mu_);
    conn = std::move(conn_);
    conn_.reset();
    parent = parent_ctx_;
    cancel = cancel_;
  }
  connected_.store(false);
  // The close handshake runs unlocked; a dial still in flight ends with the context.
  if (conn) {
    if (code <= 0) {
      conn->ForceClose();
    } else if (auto st = conn->Close(static_cast<uint16_t>(code)); !st) {
      log_->Warnf("Error sending close to websocket: %v", st.error());
    }
  }
  if (cancel) cancel();
  frames_.Close();
  if (auto handler = TakeOnDisconnect()) {
    bool remote = code == 0;
    tasks_.Go("frame socket disconnect", [handler, parent, remote](const Context&) { (*handler)(parent, remote); });
  }
}

bool FrameSocket::IsConnected() const { return connected_.load(); }

Context FrameSocket::GetContext() const {
  std::lock_guard<std::mutex> g(state_mu_);
  return ctx_;
}

void FrameSocket::SetOnDisconnect(DisconnectHandler handler) {
  std::lock_guard<std::mutex> g(state_mu_);
  on_disconnect_ = std::make_shared<DisconnectHandler>(std::move(handler));
}

void FrameSocket::ClearOnDisconnect() {
  std::lock_guard<std::mutex> g(state_mu_);
  on_disconnect_.reset();
}

std::shared_ptr<FrameSocket::DisconnectHandler> FrameSocket::TakeOnDisconnect() {
  std::lock_guard<std::mutex> g(state_mu_);
  return std::move(on_disconnect_);
}

}  // namespace kestrel::socket
