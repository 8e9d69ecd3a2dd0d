// Keepalive pings, one task per connection.
#include "base/format.h"
#include "protocol/core/client.h"
#include "protocol/core/timed_wait.h"

namespace kestrel::core {

std::optional<bool> Client::sendKeepAlive(const Context& ctx) {
  InfoQuery q;
  q.Namespace = "w:p";
  q.Type = std::string(kIQGet);
  q.To = types::kServerJID;
  q.ID = generateRequestID();
  setLastKeepAliveID(q.ID);
  auto sent = sendIQAsync(ctx, q);
  if (!sent) {
    if (ctx.Done()) return std::nullopt;
    Log->Warnf("Failed to send keepalive: %v", sent.error());
    return false;
  }
  auto got = ReceiveWithin(clock(), ctx, *sent->waiter, Transport.timing.keepalive_response_deadline);
  if (!got) {
    waiters_.Cancel(sent->id, sent->waiter);
    if (ctx.Done()) return std::nullopt;
    // The waiter was closed by a disconnect: the socket context ends next.
    return false;
  }
  if (!got->has_value()) {
    waiters_.Cancel(sent->id, sent->waiter);
    Log->Warnf("Keepalive timed out");
    return false;
  }
  return true;
}

void Client::keepAliveLoop(const Context& client_ctx, const Context& socket_ctx) {
  auto [ctx, done] = WithEither(socket_ctx, client_ctx);
  auto clk = clock();
  auto last_success = clk->WallNow();
  auto last_success_mono = clk->Now();
  int error_count = 0;
  const auto& t = Transport.timing;
  for (;;) {
    std::chrono::nanoseconds interval;
    {
      std::lock_guard<std::mutex> g(rng_mu_);
      auto lo = std::chrono::duration_cast<std::chrono::milliseconds>(t.keepalive_interval_min).count();
      auto hi = std::chrono::duration_cast<std::chrono::milliseconds>(t.keepalive_interval_max).count();
      std::uniform_int_distribution<int64_t> dist(lo, hi > lo ? hi - 1 : lo);
      interval = std::chrono::milliseconds(dist(rng_));
    }
    if (!clk->Sleep(ctx, interval)) break;
    auto ok = sendKeepAlive(ctx);
    if (!ok) break;
    if (!*ok) {
      ++error_count;
      emitInTask("keepalive timeout event", events::KeepAliveTimeout{error_count, last_success});
      if (EnableAutoReconnect && clk->Now() - last_success_mono > t.keepalive_max_fail_time) {
        Log->Debugf("Forcing reconnect due to keepalive failure");
        ResetConnection();
        break;
      }
      continue;
    }
    if (error_count > 0) {
      error_count = 0;
      emitInTask("keepalive restored event", events::KeepAliveRestored{});
    }
    last_success = clk->WallNow();
    last_success_mono = clk->Now();
  }
  done();
}

}  // namespace kestrel::core
