// One-shot values and settable events.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace kestrel {

// A flag that can be set, waited for and reset.
class Event {
 public:
  void Set() {
    std::lock_guard<std::mutex> lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lk(mu_);
    set_ = false;
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> lk(mu_);
    return set_;
  }
  Status Wait(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    return ctx.Wait(lk, cv_, [this] { return set_; });
  }
  // False when `until` passed first.
  Result<bool> WaitUntil(const Context& ctx, Context::Clock::time_point until) {
    std::unique_lock<std::mutex> lk(mu_);
    return ctx.WaitUntil(lk, cv_, until, [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A value delivered once; later Set() calls are ignored.
template <class T>
class OneShot {
 public:
  // True if this call delivered the value.
  bool Set(T value) {
    std::lock_guard<std::mutex> lk(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> lk(mu_);
    return value_.has_value();
  }
  Result<T> Wait(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    auto st = ctx.Wait(lk, cv_, [this] { return value_.has_value(); });
    if (!st) return Fail(st.error());
    return *value_;
  }
  std::optional<T> TryGet() const {
    std::lock_guard<std::mutex> lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace kestrel
