// A settable flag that also ends a context when set, so that waits on the
// client's clock (the reconnect back-off) stop as soon as a disconnect is wanted.
#pragma once

#include <functional>
#include <mutex>

#include "base/context.h"

namespace kestrel::core {

class ExpectedDisconnect {
 public:
  ExpectedDisconnect() { Renew(); }

  void Set() {
    std::function<void()> cancel;
    {
      std::lock_guard<std::mutex> g(mu_);
      set_ = true;
      cancel = cancel_;
    }
    cancel();
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    if (!set_) return;
    set_ = false;
    RenewLocked();
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> g(mu_);
    return set_;
  }
  // Ends when Set is called (or has been called since the last Clear).
  Context Done() const {
    std::lock_guard<std::mutex> g(mu_);
    return ctx_;
  }

 private:
  void Renew() {
    std::lock_guard<std::mutex> g(mu_);
    RenewLocked();
  }
  void RenewLocked() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  mutable std::mutex mu_;
  bool set_ = false;
  Context ctx_;
  std::function<void()> cancel_;
};

// A context that ends with either parent.
inline std::pair<Context, std::function<void()>> WithEither(const Context& a, const Context& b) {
  auto [ctx, cancel] = WithCancel(a);
  uint64_t hook = b.OnDone(cancel);
  auto done = [cancel = cancel, b, hook] {
    b.RemoveOnDone(hook);
    cancel();
  };
  return {ctx, done};
}

}  // namespace kestrel::core
