// Incoming frames: decode, match to a waiting request or queue for the
// handler task, which runs node handlers one at a time in arrival order.
#include "base/encoding.h"
#include "base/format.h"
#include "protocol/core/binary/decoder.h"
#include "protocol/core/client.h"

namespace kestrel::core {
namespace {

constexpr auto kSlowHandler = std::chrono::seconds(5);
constexpr auto kHandlerTick = std::chrono::seconds(30);
constexpr int kHandlerTicksBeforeBackground = 10;

}  // namespace

void Client::handleFrame(const Context& ctx, ByteView frame, const NodeQueue& queue) {
  auto decompressed = binary::Unpack(frame);
  if (!decompressed) {
    Log->Warnf("Failed to decompress frame: %v", decompressed.error());
    Log->Debugf("Errored frame hex: %s", HexEncode(frame));
    return;
  }
  auto node = binary::Unmarshal(*decompressed);
  if (!node) {
    Log->Warnf("Failed to decode node in frame: %v", node.error());
    Log->Debugf("Errored frame hex: %s", HexEncode(*decompressed));
    return;
  }
  if (shouldLogNode(*node)) recv_log_->Debugf("%s", node->String());
  if (node->Tag == "xmlstreamend") {
    if (!expected_disconnect_.IsSet()) Log->Warnf("Received stream end frame");
    return;
  }
  if ((node->Tag == "iq" || node->Tag == "ack") && waiters_.Receive(ctx, *node)) return;
  if (node->Tag == "stream:error" || node->Tag == "failure") markFinalDisconnect(*node);
  bool handled;
  {
    std::shared_lock<std::shared_mutex> g(node_handlers_mu_);
    handled = node_handlers_.find(node->Tag) != node_handlers_.end();
  }
  if (!handled) {
    if (node->Tag != "ack") Log->Debugf("Didn't handle WhatsApp node %s", node->Tag);
    return;
  }
  if (queue->TrySend(*node)) return;
  Log->Warnf("Handler queue is full, message ordering is no longer guaranteed");
  tasks_.Go("handler queue overflow", [queue, n = std::move(*node), ctx](const Context& own) {
    auto [either, done] = WithEither(own, ctx);
    (void)queue->Send(either, n);
    done();
  });
}

// The server closes the stream right behind these nodes. Whether that close
// counts as expected is settled here, on the frame consumer, so that the close
// is never judged before the handler task has reached the node.
void Client::markFinalDisconnect(const binary::Node& node) {
  auto ag = node.AttrGetter();
  if (node.Tag == "stream:error") {
    is_logged_in_ = false;
    waiters_.Clear(node);
    std::string code = ag.OptionalString("code");
    std::string conflict;
    if (const binary::Node* c = node.FindChildByTag({"conflict"})) conflict = c->AttrGetter().OptionalString("type");
    if (code == "515" && !DisableLoginAutoReconnect) {
      // Its handler reconnects at once; the close must not start a second reconnect.
      reconnect_after_515_ = true;
    } else if (code == "515" || (code == "401" && conflict == "device_removed") || conflict == "replaced") {
      expected_disconnect_.Set();
    }
    return;
  }
  int64_t reason = ag.OptionalInt("reason");
  if (reason != 413 && reason != 414 && reason != 500 && reason != 503) {
    force_auto_reconnect_ = false;
    expected_disconnect_.Set();
  }
}

void Client::runNodeHandler(const binary::Node& node) {
  NodeHandler handler;
  {
    std::shared_lock<std::shared_mutex> g(node_handlers_mu_);
    auto it = node_handlers_.find(node.Tag);
    if (it == node_handlers_.end()) return;
    handler = it->second;
  }
  RunGuarded(Log, Sprintf("Node handler for %s", node.Tag), [&] { handler(tasks_.context(), node); });
}

void Client::handlerQueueLoop(const Context& socket_ctx, NodeQueue queue, std::shared_ptr<Event> done) {
  Log->Debugf("Starting handler queue loop");
  // The server closes right after a stream error or a connect failure: the
  // node still says why (logged out, banned), so it is handled even then.
  auto handle_leftover_stream_error = [&](const binary::Node& node) {
    if (node.Tag != "stream:error" && node.Tag != "failure") return;
    Log->Debugf("Handling %s node in handler queue loop after context cancellation", node.Tag);
    runNodeHandler(node);
  };
  for (;;) {
    auto next = queue->Receive(socket_ctx);
    if (!next) {
      Log->Debugf("Closing handler queue loop");
      break;
    }
    if (socket_ctx.Done()) {
      handle_leftover_stream_error(*next);
      Log->Debugf("Closing handler queue loop before node handling");
      break;
    }
    auto node = std::make_shared<const binary::Node>(std::move(*next));
    auto finished = std::make_shared<Event>();
    auto start = std::chrono::steady_clock::now();
    bool started = tasks_.Go("node handler", [this, node, finished, start](const Context&) {
      runNodeHandler(*node);
      auto took = std::chrono::steady_clock::now() - start;
      finished->Set();
      if (took > kSlowHandler) {
        Log->Warnf("Node handling took %s for %s", std::chrono::duration_cast<std::chrono::nanoseconds>(took),
                   node->String());
      }
    });
    if (!started) break;
    // Real time here: these ticks only report a stuck handler, and after the
    // last one the queue moves on without it.
    bool closing = false;
    for (int tick = 1;; ++tick) {
      auto r = finished->WaitUntil(socket_ctx, Context::Clock::now() + kHandlerTick);
      if (!r) {
        Log->Warnf("Closing handler queue loop in the middle of handling %s", node->String());
        closing = true;
        break;
      }
      if (*r) break;
      auto ago = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      Log->Warnf("Node handling is taking long for %s (started %s ago)", node->String(), ago);
      if (tick >= kHandlerTicksBeforeBackground) {
        Log->Warnf("Continuing handling of %s in background as it's taking too long", node->String());
        break;
      }
    }
    if (closing) break;
  }
  while (auto left = queue->TryReceive()) handle_leftover_stream_error(*left);
  done->Set();
}

}  // namespace kestrel::core
