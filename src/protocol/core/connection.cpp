// Connecting, disconnecting and reconnecting.
#include "base/crypto.h"
#include "base/format.h"
#include "protocol/core/client.h"
#include "protocol/core/retryable.h"
#include "protocol/core/socket/noise_dialer.h"
#include "protocol/core/socket/socket_errors.h"
#include "protocol/core/socket/client_payload.h"
#include "protocol/core/timed_wait.h"
#include "protocol/core/websocket_dial.h"

namespace kestrel::core {

Status Client::Connect() { return ConnectContext(Context::Background()); }

Status Client::ConnectContext(const Context& ctx) {
  Status st;
  {
    std::unique_lock<std::shared_mutex> g(socket_lock_);
    st = unlockedConnect(ctx);
  }
  if (!st && IsRetryableConnectError(st.error()) && InitialAutoReconnect && EnableAutoReconnect) {
    Log->Errorf("Initial connection failed but reconnecting in background (%v)", st.error());
    emitInTask("disconnected event", events::Disconnected{});
    tasks_.Go("auto reconnect", [this](const Context& c) { autoReconnect(c); });
    return Ok();
  }
  return st;
}

Status Client::unlockedConnect(const Context& ctx) {
  if (Store && Store->Deleted) return Fail(store::kErrInvalidUseOfDeletedDevice);
  if (socket_) {
    if (socket_->IsConnected()) return Fail(kErrAlreadyConnected);
    unlockedDisconnect();
  }
  force_auto_reconnect_ = false;
  expected_disconnect_.Clear();

  WebsocketDialRequest req;
  req.transport = Transport;
  req.user_agent = UserAgent;
  req.extra_headers = WebSocketHeaders;
  if (MessengerConfig) {
    req.transport.url = MessengerConfig->WebsocketURL;
    req.transport.origin = MessengerConfig->BaseURL;
    req.user_agent = MessengerConfig->UserAgent;
  }
  const auto own_id = Store ? Store->GetID() : std::nullopt;
  const bool has_jid = own_id.has_value() && !own_id->IsZero();
  req.http = has_jid ? &websocket_http_ : &pre_login_http_;

  socket::HandshakeConfig hs;
  if (Store) {
    hs.noise_priv = Store->NoiseKey.Priv;
    hs.noise_pub = Store->NoiseKey.Pub;
  }
  if (GetClientPayload) {
    hs.payload = std::make_shared<const WAWebProtobufsWa6::ClientPayload>(GetClientPayload());
  } else if (Store) {
    auto payload = socket::GetClientPayload(*Store);
    if (!payload) return Fail(payload.error());
    hs.payload = std::make_shared<const WAWebProtobufsWa6::ClientPayload>(std::move(*payload));
  }
  // Nodes that arrive right after the handshake wait here for the handler task.
  auto queue = std::make_shared<Channel<binary::Node>>(kHandlerQueueSize);
  hs.on_frame = [this, queue, live = liveness_](const Context& c, ByteView frame) {
    std::shared_lock<std::shared_mutex> g(live->mu);
    if (live->alive) handleFrame(c, frame, queue);
  };
  hs.on_disconnect = [this, live = liveness_](const Context&, socket::NoiseSocket& ns, bool remote) {
    std::shared_lock<std::shared_mutex> g(live->mu);
    if (live->alive) onDisconnect(ns, remote);
  };
  hs.log = Log;

  auto ns = DialNoiseSocket(ctx, req, std::move(hs), Log);
  if (!ns) return Fail(ns.error());
  socket_ = *ns;

  auto done = std::make_shared<Event>();
  handler_queue_wait_ = done;
  Context socket_ctx = socket_->frame_socket().GetContext();
  tasks_.Go("keepalive", [this, socket_ctx](const Context& c) { keepAliveLoop(c, socket_ctx); });
  tasks_.Go("handler queue", [this, socket_ctx, queue, done](const Context&) {
    handlerQueueLoop(socket_ctx, queue, done);
  });
  return Ok();
}

void Client::Disconnect() {
  {
    std::unique_lock<std::shared_mutex> g(socket_lock_);
    force_auto_reconnect_ = false;
    expected_disconnect_.Set();
    unlockedDisconnect();
  }
}

void Client::unlockedDisconnect() {
  if (socket_) {
    socket_->Stop(true, false);
    socket_.reset();
    waiters_.Clear(XMLStreamEndNode());
  }
  if (handler_queue_wait_) {
    if (handler_queue_wait_->WaitUntil(Context::Background(),
                                       Context::Clock::now() + Transport.timing.handler_queue_wait)
            .value_or(false)) {
      handler_queue_wait_.reset();
    } else {
      Log->Warnf("Handler queue wait channel not closed after 5 seconds");
    }
  }
}

void Client::ResetConnection() {
  std::unique_lock<std::shared_mutex> g(socket_lock_);
  force_auto_reconnect_ = true;
  if (socket_) {
    socket_->Stop(true, true);
    waiters_.Clear(XMLStreamEndNode());
  }
}

void Client::onDisconnect(socket::NoiseSocket& ns, bool remote) {
  ns.Stop(false, false);
  std::unique_lock<std::shared_mutex> g(socket_lock_);
  if (socket_.get() != &ns) {
    Log->Debugf("Ignoring OnDisconnect on different socket");
    return;
  }
  socket_.reset();
  waiters_.Clear(XMLStreamEndNode());
  if (!expected_disconnect_.IsSet() && !reconnect_after_515_) {
    bool forced = force_auto_reconnect_.exchange(false);
    if (remote || forced) {
      Log->Debugf("Emitting Disconnected event");
      emitInTask("disconnected event", events::Disconnected{});
      tasks_.Go("auto reconnect", [this](const Context& c) { autoReconnect(c); });
      return;
    }
  }
  if (remote) {
    Log->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
  } else {
    Log->Debugf("OnDisconnect() called after manual disconnection");
  }
}

void Client::autoReconnect(const Context& ctx) {
  const auto own_id = Store ? Store->GetID() : std::nullopt;
  if (!EnableAutoReconnect || !own_id || own_id->IsZero()) return;
  for (;;) {
    auto delay = Transport.timing.reconnect_step * AutoReconnectErrors.load();
    Log->Debugf("Automatically reconnecting after %v", std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
    ++AutoReconnectErrors;
    auto [wait_ctx, done] = WithEither(ctx, expected_disconnect_.Done());
    Status slept = clock()->Sleep(wait_ctx, delay);
    done();
    if (!slept) {
      if (expected_disconnect_.IsSet()) {
        Log->Debugf("Cancelling automatic reconnect due to expected disconnect");
      } else {
        Log->Debugf("Cancelling automatic reconnect due to context cancellation");
      }
      return;
    }
    Status st;
    {
      std::unique_lock<std::shared_mutex> g(socket_lock_);
      st = unlockedConnect(ctx);
    }
    if (st) return;
    if (Is(st.error(), kErrAlreadyConnected)) {
      Log->Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (expected_disconnect_.IsSet()) {
      Log->Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    Log->Errorf("Error reconnecting after autoreconnect sleep: %v", st.error());
    if (AutoReconnectHook && !AutoReconnectHook(st.error())) {
      Log->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

bool Client::WaitForConnection(std::chrono::nanoseconds timeout) {
  std::shared_ptr<Event> wait;
  {
    std::shared_lock<std::shared_mutex> g(socket_lock_);
    if (socket_ && socket_->IsConnected() && is_logged_in_) return true;
    wait = socket_wait_;
  }
  auto [ctx, done] = WithEither(Context::Background(), expected_disconnect_.Done());
  bool timed_out = false;
  Status st = WithClockTimeout(clock(), ctx, timeout, timed_out, [&](const Context& c) { return wait->Wait(c); });
  done();
  if (!st) return false;
  std::shared_lock<std::shared_mutex> g(socket_lock_);
  return socket_ && socket_->IsConnected() && is_logged_in_;
}

}  // namespace kestrel::core
