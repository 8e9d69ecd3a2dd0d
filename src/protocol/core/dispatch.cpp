// Incoming frames: decode, match to a waiting request or queue for the
// handler task, which runs node handlers one at a time in arrival order.
#include "base/format.h"
#include "protocol/core/binary/decoder.h"
#include "protocol/core/client.h"

namespace kestrel::core {
namespace {

constexpr auto kSlowHandler = std::chrono::seconds(5);
constexpr auto kHandlerTick = std::chrono::seconds(30);

}  // namespace

void Client::handleFrame(const Context& ctx, ByteView frame, const NodeQueue& queue) {
  // Frames are never dumped: a decrypted frame holds message content and keys.
  auto decompressed = binary::Unpack(frame);
  if (!decompressed) {
    Log->Warnf("Failed to decompress frame: %v", decompressed.error());
    Log->Debugf("Errored frame: %d bytes", frame.size());
    return;
  }
  auto node = binary::Unmarshal(*decompressed);
  if (!node) {
    Log->Warnf("Failed to decode node in frame: %v", node.error());
    Log->Debugf("Errored frame: %d bytes after decompression", decompressed->size());
    return;
  }
  if (recv_log_->Enabled(LogLevel::kDebug) && shouldLogNode(*node)) recv_log_->Debugf("%s", node->String());
  if (decoded_node_hook_) decoded_node_hook_(*node);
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
  if (queue->TrySend(*node)) {
    if (queue_full_warned_.load(std::memory_order_relaxed)) queue_full_warned_ = false;
    return;
  }
  // Waiting here keeps the order and stops the reading of frames until the
  // handler catches up: the server's sending is held back by TCP.
  if (!queue_full_warned_.exchange(true)) {
    Log->Warnf("Handler queue is full, waiting for the node handler before reading more frames");
  }
  std::string tag = node->Tag;
  if (auto st = queue->Send(ctx, std::move(*node)); !st) {
    Log->Debugf("Dropped a %s node queued while the connection closed", tag);
  }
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

// One node at a time, in arrival order, on this task. The loop ends when the
// queue is closed and drained: the consumer closes it after the last frame, a
// local disconnect closes it and asks for the rest to be dropped.
void Client::handlerQueueLoop(const std::shared_ptr<HandlerLoop>& loop) {
  {
    std::lock_guard<std::mutex> g(loop->mu);
    loop->thread = std::this_thread::get_id();
  }
  Log->Debugf("Starting handler queue loop");
  const Context& ctx = tasks_.context();
  // The server closes right after a stream error or a connect failure: the
  // node still says why (logged out, banned), so it is handled even then.
  auto handle_final_only = [&](const binary::Node& node) {
    if (node.Tag != "stream:error" && node.Tag != "failure") return;
    Log->Debugf("Handling %s node in handler queue loop after context cancellation", node.Tag);
    runNodeHandler(node);
  };
  for (;;) {
    auto next = loop->queue->Receive(ctx);
    if (!next) break;
    if (loop->discard.load() || ctx.Done()) {
      handle_final_only(*next);
      continue;
    }
    auto node = std::make_shared<const binary::Node>(std::move(*next));
    const auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> g(loop->mu);
      loop->current = node;
      loop->started = start;
    }
    runNodeHandler(*node);
    {
      std::lock_guard<std::mutex> g(loop->mu);
      loop->current.reset();
    }
    auto took = std::chrono::steady_clock::now() - start;
    if (took > kSlowHandler && Log->Enabled(LogLevel::kWarn)) {
      Log->Warnf("Node handling took %s for %s", std::chrono::duration_cast<std::chrono::nanoseconds>(took),
                 node->String());
    }
  }
  Log->Debugf("Closing handler queue loop");
  loop->done.Set();
}

// Reports a handler that is taking long, every tick while it runs. Real time
// here: the ticks only report, they decide nothing.
void Client::handlerWatchdog(const std::shared_ptr<HandlerLoop>& loop) {
  for (;;) {
    auto ended = loop->done.WaitUntil(tasks_.context(), Context::Clock::now() + kHandlerTick);
    if (!ended || *ended) return;
    std::shared_ptr<const binary::Node> node;
    std::chrono::steady_clock::time_point started;
    {
      std::lock_guard<std::mutex> g(loop->mu);
      node = loop->current;
      started = loop->started;
    }
    auto ago = std::chrono::steady_clock::now() - started;
    if (!node || ago < kHandlerTick || !Log->Enabled(LogLevel::kWarn)) continue;
    Log->Warnf("Node handling is taking long for %s (started %s ago)", node->String(),
               std::chrono::duration_cast<std::chrono::nanoseconds>(ago));
  }
}

}  // namespace kestrel::core
