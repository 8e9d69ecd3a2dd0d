// The lock that lets one message go out at a time. A waiting caller gives up
// when its context ends. Built on a mutex and a condition variable rather than
// a timed mutex, whose timed wait thread sanitizers cannot follow.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace kestrel::send {

class SendLock {
 public:
  // Waits until the lock is free and takes it; the context's error when it ended first.
  Status Lock(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    if (auto st = ctx.Wait(lk, cv_, [this] { return !held_; }); !st) return st;
    held_ = true;
    return Ok();
  }
  bool TryLock() {
    std::lock_guard<std::mutex> lk(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  void Unlock() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // under mu_
};

// Releases a taken SendLock when it goes out of scope.
class SendLockRelease {
 public:
  explicit SendLockRelease(SendLock& lock) : lock_(lock) {}
  ~SendLockRelease() { lock_.Unlock(); }
  SendLockRelease(const SendLockRelease&) = delete;
  SendLockRelease& operator=(const SendLockRelease&) = delete;

 private:
  SendLock& lock_;
};

}  // namespace kestrel::send
