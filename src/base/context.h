// Call contexts: cancellation with a parent chain, an optional deadline and
// values (the current database transaction travels in one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/error.h"

namespace kestrel {

class ContextState;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why the context ended (kErrCanceled, kErrDeadlineExceeded or the cancel cause).
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context ends (at once if it has already ended).
  // The returned id removes it again. fn must not block.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  // Waits on cv (with lk held) until pred() holds or the context ends.
  // Returns the context's error when it ended first.
  template <class Pred>
  Status Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) const;
  // As Wait, but also returns when `until` passes; then the result is true
  // only if pred() held.
  template <class Pred>
  Result<bool> WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         Clock::time_point until, Pred pred) const;

  // The value stored under key by WithValue in this context or a parent.
  std::shared_ptr<void> Value(const void* key) const;

  const std::shared_ptr<ContextState>& state() const { return state_; }

 private:
  friend class ContextState;
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;  // null for the background context
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point d);
  friend Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);
};

// A child context and the function that cancels it (and its children).
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  ContextState(std::shared_ptr<ContextState> parent, std::optional<Context::Clock::time_point> deadline,
               const void* key, std::shared_ptr<void> value);
  ~ContextState();
  void Cancel(const Error& why);
  bool Done();
  std::optional<Error> Err();
  uint64_t OnDone(std::function<void()> fn);
  void RemoveOnDone(uint64_t id);
  // Hooks this state to its parent so that a cancelled parent cancels it.
  void Attach();

  const std::shared_ptr<ContextState> parent;
  const std::optional<Context::Clock::time_point> deadline;
  const void* const key;
  const std::shared_ptr<void> value;

 private:
  void CheckDeadline();
  std::mutex mu_;
  std::condition_variable fired_cv_;
  std::optional<Error> err_;
  // While callbacks run (outside the lock), RemoveOnDone waits for them so
  // that a waiter never returns while its callback still touches its state.
  bool firing_ = false;
  std::thread::id firing_thread_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 1;
  uint64_t parent_hook_ = 0;
};

// The hook that wakes a waiter when its context ends. Taking the waiter's
// mutex first closes the gap between its check and its wait; when the hook
// runs on the waiting thread itself (the wait noticed the end), it already
// holds that mutex.
inline std::function<void()> WakeHook(std::mutex* mu, std::condition_variable& cv) {
  return [mu, &cv, waiter = std::this_thread::get_id()] {
    if (std::this_thread::get_id() != waiter) {
      std::lock_guard<std::mutex> g(*mu);
    }
    cv.notify_all();
  };
}

template <class Pred>
Status Context::Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) const {
  if (!state_) {
    cv.wait(lk, pred);
    return Ok();
  }
  auto deadline = Deadline();
  auto* mu = lk.mutex();
  uint64_t hook = OnDone(WakeHook(mu, cv));
  Status result = Ok();
  while (!pred()) {
    if (Done()) {
      result = Fail(*Err());
      break;
    }
    if (deadline) {
      cv.wait_until(lk, *deadline);
    } else {
      cv.wait(lk);
    }
  }
  lk.unlock();
  RemoveOnDone(hook);
  lk.lock();
  return result;
}

template <class Pred>
Result<bool> Context::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                                Clock::time_point until, Pred pred) const {
  auto deadline = Deadline();
  uint64_t hook = 0;
  auto* mu = lk.mutex();
  if (state_) {
    hook = OnDone(WakeHook(mu, cv));
  }
  Result<bool> result = true;
  while (!pred()) {
    if (Done()) {
      result = Fail(*Err());
      break;
    }
    if (Clock::now() >= until) {
      result = false;
      break;
    }
    auto limit = (deadline && *deadline < until) ? *deadline : until;
    cv.wait_until(lk, limit);
  }
  if (state_) {
    lk.unlock();
    RemoveOnDone(hook);
    lk.lock();
  }
  return result;
}

}  // namespace kestrel
