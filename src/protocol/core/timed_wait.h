// Waits bounded by a duration on the client's clock. On the real clock the
// bound is a context deadline; on any other clock a short-lived timer thread
// sleeps on it, so tests that move a manual clock also move these waits.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrel::core {

// Runs fn(bounded ctx). timed_out tells whether the bound (not ctx) ended it.
// A duration of zero or less means no bound.
template <class Fn>
auto WithClockTimeout(const ClockPtr& clock, const Context& ctx, std::chrono::nanoseconds d, bool& timed_out, Fn&& fn) {
  timed_out = false;
  if (d <= std::chrono::nanoseconds::zero()) return fn(ctx);
  if (clock == RealClock()) {
    auto [bounded, cancel] = WithTimeout(ctx, d);
    auto result = fn(bounded);
    timed_out = !ctx.Done() && bounded.Done();
    cancel();
    return result;
  }
  auto [bounded, cancel] = WithCancel(ctx);
  auto [timer_ctx, stop_timer] = WithCancel(Context::Background());
  std::atomic<bool> fired{false};
  std::thread timer([&, tctx = timer_ctx, cancel_fn = cancel] {
    if (clock->Sleep(tctx, d)) {
      fired = true;
      cancel_fn();
    }
  });
  auto result = fn(bounded);
  stop_timer();
  timer.join();
  timed_out = fired && !ctx.Done();
  cancel();
  return result;
}

// The next value of ch, nothing when d passed first, or the context's error.
template <class T>
Result<std::optional<T>> ReceiveWithin(const ClockPtr& clock, const Context& ctx, Channel<T>& ch,
                                       std::chrono::nanoseconds d) {
  bool timed_out = false;
  auto r = WithClockTimeout(clock, ctx, d, timed_out, [&](const Context& c) { return ch.Receive(c); });
  if (r) return std::optional<T>(std::move(*r));
  if (timed_out) return std::optional<T>();
  return Fail(r.error());
}

}  // namespace kestrel::core
