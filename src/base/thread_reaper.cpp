#include "base/thread_reaper.h"

#include <utility>

namespace kestrel {

ThreadReaper& ThreadReaper::Instance() {
  static ThreadReaper reaper;
  return reaper;
}

ThreadReaper::~ThreadReaper() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> g(mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

void ThreadReaper::Adopt(std::thread t) {
  if (!t.joinable()) return;
  std::thread finished_worker;
  {
    std::lock_guard<std::mutex> g(mu_);
    pending_.push_back(std::move(t));
    if (!running_) {
      // The previous worker has left its loop (running_ is cleared under the
      // lock as its last step), so joining it here does not wait for long.
      finished_worker = std::move(worker_);
      running_ = true;
      worker_ = std::thread([this] { Run(); });
    }
  }
  if (finished_worker.joinable()) finished_worker.join();
}

void ThreadReaper::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!pending_.empty()) {
    std::thread t = std::move(pending_.front());
    pending_.pop_front();
    ++joining_;
    lk.unlock();
    t.join();
    lk.lock();
    --joining_;
    cv_.notify_all();
  }
  running_ = false;
}

Status ThreadReaper::JoinAll(const Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  return ctx.Wait(lk, cv_, [this] { return pending_.empty() && joining_ == 0; });
}

}  // namespace kestrel
