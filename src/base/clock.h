// Clocks for timers that decide behaviour (keepalive, back-off, retries), so
// that tests drive time instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace kestrel {

class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // Waits d on this clock; ends early with the context's error.
  virtual Status Sleep(const Context& ctx, duration d) = 0;
};

using ClockPtr = std::shared_ptr<Clock>;

// The process's steady and wall clocks.
ClockPtr RealClock();

// Time moves only when a test advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point{} +
                                                                            std::chrono::hours(24 * 365 * 50));
  time_point Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  Status Sleep(const Context& ctx, duration d) override;

  void Advance(duration d);
  // Number of Sleep calls waiting right now.
  size_t Sleepers() const;
  // Blocks (in real time, at most `limit`) until at least n sleepers wait.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  duration elapsed_{0};
  const time_point start_ = time_point{} + std::chrono::hours(1);
  const std::chrono::system_clock::time_point wall_start_;
  size_t sleepers_ = 0;
};

}  // namespace kestrel
