/*
 * Limits how much state and spending remote senders can cause. When full, the counter evicts its
 * oldest key, which would start again from one, while the window budget refuses a new key until a
 * tracked one expires. Public methods lock the object's own mutex, so calls may come from several
 * threads.
 */
#include "protocol/receive/retry_budget.h"

namespace kestrel::receive {

int BoundedCounter::Increment(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto [it, inserted] = counts_.try_emplace(key, 0);
  if (inserted) {
    order_.push_back(key);
    if (order_.size() > max_keys_) {
      counts_.erase(order_.front());
      order_.pop_front();
    }
  }
  return ++it->second;
}

int BoundedCounter::Get(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

size_t BoundedCounter::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return counts_.size();
}

// The caller must hold mu_. Times are stored in call order, so pruning stops at the first one
// still inside the window.
void WindowBudget::ForgetExpired(TimePoint now) {
  for (auto it = uses_.begin(); it != uses_.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= window_) times.pop_front();
    it = times.empty() ? uses_.erase(it) : std::next(it);
  }
}

bool WindowBudget::Take(const std::string& key, TimePoint now) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = uses_.find(key);
  if (it == uses_.end() && uses_.size() >= max_keys_) {
    ForgetExpired(now);
    // Every tracked key is still within its window: a new key waits for one to expire.
    if (uses_.size() >= max_keys_) return false;
  }
  auto& times = uses_[key];
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
  // A refused attempt isn't recorded, so asking repeatedly doesn't lengthen the wait.
  if (times.size() >= per_window_) return false;
  times.push_back(now);
  return true;
}

size_t WindowBudget::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return uses_.size();
}

}  // namespace kestrel::receive
