/*
 * Provides a clock that follows the system and one that stands still until it is advanced. The
 * manual clock adds one elapsed offset to both its steady and wall start, so the two move
 * together. Its sleepers, Advance and WaitForSleepers share a mutex and condition variable: a test
 * first waits for a sleeper to park, then advances.
 */
#include "base/clock.h"

#include <thread>

namespace kestrel {
namespace {

class SystemClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
  Status Sleep(const Context& ctx, duration d) override {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate never holds, so only the time limit or the context ends the wait.
    auto r = ctx.WaitUntil(lk, cv_, Now() + d, [] { return false; });
    if (!r) return Fail(r.error());
    return Ok();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

ClockPtr RealClock() {
  static ClockPtr clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start) : wall_start_(wall_start) {}

Clock::time_point ManualClock::Now() const {
  std::lock_guard<std::mutex> g(mu_);
  return start_ + elapsed_;
}

std::chrono::system_clock::time_point ManualClock::WallNow() const {
  std::lock_guard<std::mutex> g(mu_);
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

Status ManualClock::Sleep(const Context& ctx, duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  // The target is fixed on entry: at 5 s elapsed, a 10 s sleep ends at 15 s, whether reached in
  // one advance or several. Advancing before this line does not shorten the sleep.
  duration until = elapsed_ + d;
  ++sleepers_;
  // Wakes WaitForSleepers, which waits on the same condition variable for the new count.
  cv_.notify_all();
  auto st = ctx.Wait(lk, cv_, [&] { return elapsed_ >= until; });
  --sleepers_;
  cv_.notify_all();
  return st;
}

void ManualClock::Advance(duration d) {
  std::lock_guard<std::mutex> g(mu_);
  elapsed_ += d;
  cv_.notify_all();
}

size_t ManualClock::Sleepers() const {
  std::lock_guard<std::mutex> g(mu_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return sleepers_ >= n; });
}

}  // namespace kestrel
