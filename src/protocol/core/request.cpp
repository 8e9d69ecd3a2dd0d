// Sending requests and matching their answers.
#include "base/encoding.h"
#include "base/format.h"
#include "protocol/core/binary/encoder.h"
#include "protocol/core/client.h"
#include "protocol/core/timed_wait.h"
#include "protocol/core/types/jid.h"

namespace kestrel::core {

Result<Bytes> Client::sendNode(const Context& ctx, const binary::Node& node) {
  auto ns = currentSocket();
  if (!ns) return Fail(kErrNotConnected);
  auto payload = binary::Marshal(node);
  if (!payload) return Fail(payload.error());
  if (send_log_->Enabled(LogLevel::kDebug) && shouldLogNode(node)) send_log_->Debugf("%s", node.String());
  if (auto st = ns->SendFrame(ctx, *payload); !st) return Fail(st.error());
  return std::move(*payload);
}

Result<Client::AsyncIQ> Client::sendIQAsync(const Context& ctx, InfoQuery& query) {
  if (query.ID.empty()) query.ID = generateRequestID();
  ResponseWaiter waiter = waiters_.Wait(query.ID);
  binary::AttrMap attrs;
  attrs["id"] = query.ID;
  attrs["xmlns"] = query.Namespace;
  attrs["type"] = query.Type;
  if (!query.SMaxID.empty()) attrs["smax_id"] = query.SMaxID;
  if (!query.To.IsZero()) attrs["to"] = query.To;
  if (!query.Target.IsZero()) attrs["target"] = query.Target;
  binary::Node node{"iq", std::move(attrs), query.Content};
  auto data = sendNode(ctx, node);
  if (!data) {
    waiters_.Cancel(query.ID, waiter);
    return Fail(data.error());
  }
  return AsyncIQ{std::move(waiter), std::move(*data), query.ID};
}

namespace {

// The outcome of an answer that is not a disconnect marker.
Result<binary::Node> ParseIQAnswer(binary::Node node) {
  std::string type;
  if (node.Tag == "iq") type = node.AttrGetter().OptionalString("type");
  if (node.Tag != "iq" || (type != "result" && type != "error")) {
    IQError err;
    err.RawNode = std::move(node);
    return Fail(NewIQError(std::move(err)));
  }
  if (type == "error") return Fail(ParseIQError(node));
  return node;
}

}  // namespace

Result<binary::Node> Client::sendIQ(const Context& ctx, InfoQuery query) {
  if (query.Timeout <= std::chrono::nanoseconds::zero()) query.Timeout = Transport.timing.request_timeout;
  const auto deadline = clock()->Now() + query.Timeout;
  auto sent = sendIQAsync(ctx, query);
  if (!sent) return Fail(sent.error());
  auto got = ReceiveWithin(clock(), ctx, *sent->waiter, query.Timeout);
  if (!got) {
    waiters_.Cancel(sent->id, sent->waiter);
    return Fail(got.error());
  }
  if (!got->has_value()) {
    waiters_.Cancel(sent->id, sent->waiter);
    return Fail(kErrIQTimedOut);
  }
  binary::Node node = std::move(**got);
  if (IsDisconnectNode(node)) {
    if (query.NoRetry) return Fail(NewDisconnectedError("info query", node));
    // A resent request keeps what is left of its own timeout.
    auto remaining = deadline - clock()->Now();
    if (remaining <= Clock::duration::zero()) return Fail(kErrIQTimedOut);
    auto retried = retryFrame(ctx, "info query", sent->id, node, sent->data, remaining);
    if (!retried) return Fail(retried.error());
    node = std::move(*retried);
  }
  return ParseIQAnswer(std::move(node));
}

Result<binary::Node> Client::retryFrame(const Context& ctx, std::string_view action, const std::string& id,
                                        const binary::Node& marker, ByteView data,
                                        std::chrono::nanoseconds timeout) {
  const bool debug = Log->Enabled(LogLevel::kDebug);  // the marker is rendered only for a written line
  if (IsAuthErrorDisconnect(marker)) {
    if (debug) {
      Log->Debugf("%s (%s) was interrupted by websocket disconnection (%s), not retrying as it looks like an auth error",
                  id, action, marker.String());
    }
    return Fail(NewDisconnectedError(std::string(action), marker));
  }
  if (debug) {
    Log->Debugf("%s (%s) was interrupted by websocket disconnection (%s), waiting for reconnect to retry...", id,
                action, marker.String());
  }
  if (!WaitForConnection(Transport.timing.handler_queue_wait)) {
    Log->Debugf("Websocket didn't reconnect within 5 seconds of failed %s (%s)", action, id);
    return Fail(NewDisconnectedError(std::string(action), marker));
  }
  auto ns = currentSocket();
  if (!ns) return Fail(kErrNotConnected);
  ResponseWaiter waiter = waiters_.Wait(id);
  if (auto st = ns->SendFrame(ctx, data); !st) {
    waiters_.Cancel(id, waiter);
    return Fail(st.error());
  }
  auto got = ReceiveWithin(clock(), ctx, *waiter, timeout);
  if (!got) {
    waiters_.Cancel(id, waiter);
    return Fail(got.error());
  }
  if (!got->has_value()) {
    waiters_.Cancel(id, waiter);
    return Fail(kErrIQTimedOut);
  }
  binary::Node node = std::move(**got);
  if (IsDisconnectNode(node)) {
    if (debug) {
      Log->Debugf("Retrying %s %s was interrupted by websocket disconnection (%s), not retrying anymore", action, id,
                  node.String());
    }
    return Fail(NewDisconnectedError(Sprintf("%s (retry)", action), node));
  }
  return node;
}

void Client::sendAck(const Context& ctx, const binary::Node& node, int code) {
  binary::AttrMap attrs;
  attrs["class"] = node.Tag;
  auto copy = [&](std::string_view from, std::string_view to) {
    auto it = node.Attrs.find(from);
    if (it != node.Attrs.end()) attrs[std::string(to)] = it->second;
  };
  copy("id", "id");
  copy("from", "to");
  copy("participant", "participant");
  copy("recipient", "recipient");
  if (node.Tag != "message") copy("type", "type");
  if (node.Tag == "message") {
    auto it = attrs.find("recipient");
    if (it != attrs.end()) {
      if (const auto* jid = std::get_if<types::JID>(&it->second)) {
        if (auto pn = types::BotJIDToPN(*jid)) it->second = *pn;
      }
    }
  }
  if (code != 0) attrs["error"] = std::to_string(code);
  binary::Node ack{"ack", std::move(attrs), {}};
  auto ag = node.AttrGetter();
  if (auto sent = sendNode(ctx, ack); !sent) {
    Log->Warnf("Failed to send acknowledgement for %s %s: %v", node.Tag, ag.OptionalString("id"), sent.error());
  }
}

std::function<void(bool)> Client::maybeDeferredAck(const Context& ctx, const binary::Node& node) {
  if (!SynchronousAck) {
    // Written at once, on this task: the write is queued in order with the rest.
    sendAck(ctx, node, 0);
    return [](bool) {};
  }
  return [this, ctx, node](bool failed) {
    if (failed || ctx.Done()) {
      Log->Debugf("Not sending ack for node (context error: %v, handler failed: %v): %s",
                  ctx.Err() ? ctx.Err()->Message() : std::string("<nil>"), failed, node.Tag);
      return;
    }
    sendAck(ctx, node, 0);
  };
}

}  // namespace kestrel::core
