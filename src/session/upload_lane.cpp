#include "session/upload_lane.h"

#include <vector>

#include "base/task_group.h"
#include "session/handler.h"

namespace kestrel::session {

bool UploadLane::Submit(Handler& h, uint64_t key, std::string name, Job job) {
  bool start = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || queue_.size() >= kUploadLaneQueueSize || cancel_.count(key) != 0) return false;
    auto [ctx, cancel] = WithCancel(h.context());
    queue_.push_back(Entry{key, std::move(name), std::move(job), ctx});
    cancel_[key] = cancel;
    start = !started_;
    started_ = true;
  }
  cv_.notify_one();
  if (start && !h.Go("upload lane", [this](const HandlerPtr& self, const Context& ctx) { Run(*self, ctx); })) {
    // Closing: nothing runs the queue, so its jobs end here with their ended contexts.
    Run(h, h.context());
  }
  return true;
}

void UploadLane::Cancel(uint64_t key) {
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = cancel_.find(key);
    if (it == cancel_.end()) return;
    cancel = it->second;
  }
  cancel();
}

size_t UploadLane::Pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return cancel_.size();
}

void UploadLane::Run(Handler& h, const Context& ctx) {
  for (;;) {
    Entry e;
    {
      std::unique_lock<std::mutex> lk(mu_);
      auto st = ctx.Wait(lk, cv_, [&] { return !queue_.empty(); });
      if (!st && queue_.empty()) {
        closed_ = true;
        return;
      }
      if (!st) closed_ = true;  // the rest still runs, each with its context ended, so that every job reports
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    RunGuarded(h.log, e.name, [&] { e.job(h, e.ctx); });
    std::function<void()> release;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = cancel_.find(e.key);
      if (it != cancel_.end()) {
        release = std::move(it->second);
        cancel_.erase(it);
      }
    }
    if (release) release();  // the job's context ends with it
  }
}

}  // namespace kestrel::session
