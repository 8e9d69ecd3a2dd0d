// Connecting, disconnecting and reconnecting.
#include "base/crypto.h"
#include "base/format.h"
#include "protocol/core/client.h"
#include "protocol/core/retryable.h"
#include "protocol/core/socket/client_payload.h"
#include "protocol/core/socket/noise_dialer.h"
#include "protocol/core/socket/socket_errors.h"
#include "protocol/core/timed_wait.h"
#include "protocol/core/websocket_dial.h"

namespace kestrel::core {

Status Client::Connect() { return ConnectContext(Context::Background()); }

Status Client::ConnectContext(const Context& ctx) {
  Status st = connectOnce(ctx, ConnectGuard{});
  if (!st && IsRetryableConnectError(st.error()) && InitialAutoReconnect && EnableAutoReconnect) {
    Log->Errorf("Initial connection failed but reconnecting in background (%v)", st.error());
    emitInTask("disconnected event", events::Disconnected{});
    startAutoReconnect();
    return Ok();
  }
  return st;
}

// The lock is held only to read and publish state: DNS, TCP, TLS, the upgrade
// and the handshake run unlocked, so that Disconnect can cancel them.
Status Client::connectOnce(const Context& ctx, ConnectGuard guard) {
  if (Store && Store->Deleted) return Fail(store::kErrInvalidUseOfDeletedDevice);
  WebsocketDialRequest req;
  socket::HandshakeConfig hs;
  auto attempt = std::make_shared<DialAttempt>();
  Context dial_ctx;
  Detached stale;
  auto queue = std::make_shared<Channel<binary::Node>>(kHandlerQueueSize);
  {
    std::unique_lock<std::shared_mutex> g(socket_lock_);
    if ((guard.stop_if_expected && expected_disconnect_.IsSet()) ||
        (guard.generation && *guard.generation != disconnect_generation_)) {
      return Fail(kErrConnectCancelled);
    }
    if (socket_) {
      if (socket_->IsConnected()) return Fail(kErrAlreadyConnected);
      stale = detachLocked();
    }
    force_auto_reconnect_ = false;
    expected_disconnect_.Clear();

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
    auto [c, cancel] = WithCancel(ctx);
    dial_ctx = c;
    attempt->cancel = cancel;
    dials_.push_back(attempt);
  }
  finishDetached(std::move(stale), true);
  auto forget_attempt = [&] {
    std::unique_lock<std::shared_mutex> g(socket_lock_);
    std::erase(dials_, attempt);
    return attempt->cancelled;
  };

  if (Store) {
    hs.noise_priv = Store->NoiseKey.Priv;
    hs.noise_pub = Store->NoiseKey.Pub;
  }
  if (GetClientPayload) {
    hs.payload = std::make_shared<const WAWebProtobufsWa6::ClientPayload>(GetClientPayload());
  } else if (Store) {
    auto payload = socket::GetClientPayload(*Store);
    if (!payload) {
      forget_attempt();
      return Fail(payload.error());
    }
    hs.payload = std::make_shared<const WAWebProtobufsWa6::ClientPayload>(std::move(*payload));
  }
  // Nodes that arrive right after the handshake wait here for the handler task.
  hs.on_frame = [this, queue, live = liveness_](const Context& c, ByteView frame) {
    std::shared_lock<std::shared_mutex> g(live->mu);
    if (live->alive) handleFrame(c, frame, queue);
  };
  hs.on_disconnect = [this, queue, attempt, live = liveness_](const Context&, socket::NoiseSocket& ns, bool remote) {
    // The consumer has handled the last frame: the handler loop ends once it drained the queue.
    queue->Close();
    std::shared_lock<std::shared_mutex> g(live->mu);
    if (live->alive) onDisconnect(ns, remote, attempt);
  };
  hs.log = Log;

  auto ns = DialNoiseSocket(dial_ctx, req, std::move(hs), Log);
  auto loop = std::make_shared<HandlerLoop>();
  loop->queue = queue;
  bool cancelled = false;
  bool early = false;
  bool early_remote = false;
  {
    std::unique_lock<std::shared_mutex> g(socket_lock_);
    std::erase(dials_, attempt);
    if (!ns) {
      if (attempt->cancelled) return Fail(kErrConnectCancelled);
      return Fail(ns.error());
    }
    if (attempt->cancelled || socket_) {
      cancelled = true;
    } else {
      socket_ = *ns;
      handler_loop_ = loop;
      attempt->published = true;
      early = attempt->early_disconnect;
      early_remote = attempt->early_remote;
      Context socket_ctx = socket_->frame_socket().GetContext();
      tasks_.Go("keepalive", [this, socket_ctx](const Context& c) { keepAliveLoop(c, socket_ctx); });
      // A client that is stopping starts no loop: nobody need wait for one.
      if (!tasks_.Go("handler queue", [this, loop](const Context&) { handlerQueueLoop(loop); })) loop->done.Set();
      tasks_.Go("handler watchdog", [this, loop](const Context&) { handlerWatchdog(loop); });
    }
  }
  if (cancelled) {
    const bool by_disconnect = attempt->cancelled;
    (*ns)->Stop(true, false);
    queue->Close();
    return Fail(by_disconnect ? kErrConnectCancelled : kErrAlreadyConnected);
  }
  // The socket closed between the handshake and here; its handling was left to us.
  if (early) judgeDisconnect(**ns, early_remote);
  return Ok();
}

void Client::Disconnect() {
  Detached d;
  {
    std::unique_lock<std::shared_mutex> g(socket_lock_);
    force_auto_reconnect_ = false;
    expected_disconnect_.Set();
    ++disconnect_generation_;
    for (auto& attempt : dials_) {
      attempt->cancelled = true;
      attempt->cancel();
    }
    d = detachLocked();
  }
  finishDetached(std::move(d), true);
}

Client::Detached Client::detachLocked() {
  Detached d;
  if (socket_) {
    d.socket = std::move(socket_);
    socket_.reset();
    waiters_.Clear(XMLStreamEndNode());
  }
  d.loop = std::move(handler_loop_);
  handler_loop_.reset();
  return d;
}

void Client::finishDetached(Detached d, bool discard) {
  if (d.socket) d.socket->Stop(true, false);
  if (d.loop) {
    if (discard) d.loop->discard = true;
    d.loop->queue->Close();
  }
  // The consumer may still be routing a frame (the closed queue refuses it);
  // it ends before the socket is let go, never holding the last reference.
  if (d.socket) d.socket->Join();
  if (!d.loop) return;
  {
    std::lock_guard<std::mutex> g(d.loop->mu);
    if (d.loop->thread == std::this_thread::get_id()) return;
  }
  auto ended =
      d.loop->done.WaitUntil(Context::Background(), Context::Clock::now() + Transport.timing.handler_queue_wait);
  if (!ended.value_or(false)) Log->Warnf("Handler queue wait channel not closed after 5 seconds");
}

void Client::ResetConnection() {
  std::shared_ptr<socket::NoiseSocket> ns;
  {
    std::unique_lock<std::shared_mutex> g(socket_lock_);
    force_auto_reconnect_ = true;
    ns = socket_;
    if (ns) waiters_.Clear(XMLStreamEndNode());
  }
  // The close handshake runs unlocked; the disconnect handler follows as usual.
  if (ns) ns->Stop(true, true);
}

void Client::onDisconnect(socket::NoiseSocket& ns, bool remote, const std::shared_ptr<DialAttempt>& attempt) {
  ns.Stop(false, false);
  {
    std::unique_lock<std::shared_mutex> g(socket_lock_);
    if (!attempt->published) {
      attempt->early_disconnect = true;
      attempt->early_remote = remote;
      return;
    }
  }
  judgeDisconnect(ns, remote);
}

void Client::judgeDisconnect(socket::NoiseSocket& ns, bool remote) {
  bool unexpected = false;
  {
    std::unique_lock<std::shared_mutex> g(socket_lock_);
    if (socket_.get() != &ns) {
      Log->Debugf("Ignoring OnDisconnect on different socket");
      return;
    }
    socket_.reset();
    waiters_.Clear(XMLStreamEndNode());
    if (!expected_disconnect_.IsSet() && !reconnect_after_515_) {
      bool forced = force_auto_reconnect_.exchange(false);
      unexpected = remote || forced;
    }
  }
  if (unexpected) {
    Log->Debugf("Emitting Disconnected event");
    emitInTask("disconnected event", events::Disconnected{});
    startAutoReconnect();
    return;
  }
  if (remote) {
    Log->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
  } else {
    Log->Debugf("OnDisconnect() called after manual disconnection");
  }
}

void Client::startAutoReconnect() {
  tasks_.Go("auto reconnect", [this](const Context& c) { autoReconnect(c); });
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
    Status st = connectOnce(ctx, ConnectGuard{true, std::nullopt});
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
