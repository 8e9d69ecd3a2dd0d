#include "protocol/core/work_queue.h"

namespace kestrel::core {

WorkQueue::WorkQueue(std::string name, size_t capacity, TaskGroup& tasks, LoggerPtr log)
    : name_(std::move(name)), tasks_(tasks), log_(std::move(log)), jobs_(capacity) {}

bool WorkQueue::OnWorker() const {
  std::lock_guard<std::mutex> g(mu_);
  return started_ && worker_ == std::this_thread::get_id();
}

bool WorkQueue::Post(const Context& ctx, Job job) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!started_) {
      if (!tasks_.Go(name_, [this](const Context& c) { Run(c); })) return false;
      started_ = true;
    }
  }
  if (OnWorker()) {
    if (jobs_.TrySend(std::move(job))) return true;
    std::lock_guard<std::mutex> g(mu_);
    ++dropped_;
    log_->Warnf("%s queue is full, dropping a job posted from its own worker (%d dropped so far)", name_, dropped_);
    return false;
  }
  // Either context ending gives up: the caller's, or the owner's stopping.
  auto [either, done] = WithEither(ctx, tasks_.context());
  Status st = jobs_.Send(either, std::move(job));
  done();
  return static_cast<bool>(st);
}

size_t WorkQueue::Dropped() const {
  std::lock_guard<std::mutex> g(mu_);
  return dropped_;
}

void WorkQueue::Run(const Context& ctx) {
  {
    std::lock_guard<std::mutex> g(mu_);
    worker_ = std::this_thread::get_id();
  }
  for (;;) {
    auto job = jobs_.Receive(ctx);
    if (!job) return;
    RunGuarded(log_, name_, [&] { (*job)(ctx); });
  }
}

}  // namespace kestrel::core
