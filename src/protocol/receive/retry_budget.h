// Bounded bookkeeping for retries that remote devices drive: a counter per
// key for a bounded number of keys (the oldest key goes first), and a budget
// of uses per key within a sliding window, so that no sender can grow the
// maps or make this device spend without limit.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace kestrel::receive {

class BoundedCounter {
 public:
  explicit BoundedCounter(size_t max_keys) : max_keys_(max_keys) {}
  // The count after adding one.
  int Increment(const std::string& key);
  int Get(const std::string& key) const;
  size_t Size() const;

 private:
  const size_t max_keys_;
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;  // under mu_
  std::deque<std::string> order_;      // under mu_, oldest first
};

class WindowBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  WindowBudget(size_t max_keys, size_t per_window, std::chrono::nanoseconds window)
      : max_keys_(max_keys), per_window_(per_window), window_(window) {}
  // True (and the use is counted) while the key has used less than its
  // budget within the window before now.
  bool Take(const std::string& key, TimePoint now);
  size_t Size() const;

 private:
  void ForgetExpired(TimePoint now);

  const size_t max_keys_;
  const size_t per_window_;
  const std::chrono::nanoseconds window_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<TimePoint>> uses_;  // under mu_
};

}  // namespace kestrel::receive
