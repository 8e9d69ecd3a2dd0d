// A bounded queue between threads. Capacity 0 is a hand-over: a send returns
// only once a receiver has taken the value. Every wait also ends when the
// caller's context ends, and Close() wakes all waiters.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace kestrel {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the channel is full. Fails with kErrChannelClosed or the
  // context's error; a failed send leaves nothing behind in the channel.
  Status Send(const Context& ctx, T value) {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return Fail(kErrChannelClosed);
    if (capacity_ > 0) {
      ++waiting_senders_;
      auto st = ctx.Wait(lk, cv_, [&] { return closed_ || items_.size() < capacity_; });
      --waiting_senders_;
      if (!st) return st;
      if (closed_) return Fail(kErrChannelClosed);
      items_.push_back(Item{std::move(value), nullptr});
      cv_.notify_all();
      return Ok();
    }
    auto taken = std::make_shared<bool>(false);
    items_.push_back(Item{std::move(value), taken});
    cv_.notify_all();
    ++waiting_senders_;
    auto st = ctx.Wait(lk, cv_, [&] { return *taken || closed_; });
    --waiting_senders_;
    if (*taken) return Ok();
    Remove(taken);
    if (!st) return st;
    return Fail(kErrChannelClosed);
  }

  // Sends without waiting; false when full (or, for a hand-over, when no
  // receiver is waiting) or closed.
  bool TrySend(T value) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waiting_receivers_ <= items_.size()) return false;
      // A receiver is blocked right now: it takes the value at once.
      items_.push_back(Item{std::move(value), std::make_shared<bool>(false)});
    } else {
      if (items_.size() >= capacity_) return false;
      items_.push_back(Item{std::move(value), nullptr});
    }
    cv_.notify_all();
    return true;
  }

  // Blocks until a value arrives. A closed channel still yields what it holds,
  // then fails with kErrChannelClosed.
  Result<T> Receive(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_receivers_;
    auto st = ctx.Wait(lk, cv_, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    if (!items_.empty()) return Take();
    if (!st) return Fail(st.error());
    return Fail(kErrChannelClosed);
  }

  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lk(mu_);
    if (items_.empty()) return std::nullopt;
    return Take();
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  // Senders and receivers waiting inside Send or Receive right now, so that a
  // caller can tell that a waiter is parked before it acts.
  size_t Waiting() const {
    std::lock_guard<std::mutex> lk(mu_);
    return waiting_senders_ + waiting_receivers_;
  }

 private:
  struct Item {
    T value;
    std::shared_ptr<bool> taken;  // set for hand-over sends
  };

  T Take() {
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.taken) *item.taken = true;
    cv_.notify_all();
    return std::move(item.value);
  }

  void Remove(const std::shared_ptr<bool>& taken) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->taken == taken) {
        items_.erase(it);
        return;
      }
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  size_t waiting_receivers_ = 0;
  size_t waiting_senders_ = 0;
  bool closed_ = false;
};

}  // namespace kestrel
