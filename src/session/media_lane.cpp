/*
 * Runs submitted jobs one at a time on a single worker that the first Submit starts. Each accepted
 * job gets its own cancellable context, whose cancel function stays in cancel_ until the job has
 * ended, so a key is taken while its job is queued or running. mu_ guards the queue, the map and
 * the flags; jobs and cancel functions run outside it.
 */
#include "session/media_lane.h"

#include "base/task_group.h"
#include "session/handler.h"

namespace kestrel::session {

bool MediaLane::Submit(Handler& h, uint64_t key, std::string name, Job job) {
  std::unique_lock lock(mu_);
  if (closed_ || queue_.size() >= kMediaLaneQueueSize || cancel_.count(key) > 0) return false;
  if (!started_) {
    // The worker's first wait takes this lock, so it finds the job queued below.
    const bool running = h.Go("media lane", [this](const std::shared_ptr<Handler>& self, const Context& ctx) {
      Run(*self, ctx);
    });
    if (!running) {
      closed_ = true;
      return false;
    }
    started_ = true;
  }
  auto [ctx, cancel] = WithCancel(h.context());
  cancel_.emplace(key, std::move(cancel));
  queue_.push_back(Entry{key, std::move(name), std::move(job), std::move(ctx)});
  cv_.notify_all();
  return true;
}

void MediaLane::Cancel(uint64_t key) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    auto it = cancel_.find(key);
    if (it == cancel_.end()) return;
    // Copied, not moved out: the entry must stay until finish removes it, or Pending would miss
    // the job and its key could be submitted again. A queued job is not dropped here; it still
    // runs, with an ended context.
    cancel = it->second;
  }
  cancel();
}

size_t MediaLane::Pending() const {
  std::lock_guard lock(mu_);
  return cancel_.size();
}

void MediaLane::Run(Handler& h, const Context& ctx) {
  auto finish = [&](Entry& entry) {
    RunGuarded(h.log, entry.name, [&] { entry.job(h, entry.ctx); });
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      auto it = cancel_.find(entry.key);
      if (it != cancel_.end()) {
        cancel = std::move(it->second);
        cancel_.erase(it);
      }
    }
    if (cancel) cancel();  // releases the job's context
  };
  for (;;) {
    Entry entry;
    {
      std::unique_lock lock(mu_);
      (void)ctx.Wait(lock, cv_, [&] { return !queue_.empty(); });
      if (queue_.empty()) {
        // Closing: what is still queued runs with its ended context, so that each job reports once.
        closed_ = true;
        break;
      }
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    finish(entry);
  }
  std::deque<Entry> left;
  {
    std::lock_guard lock(mu_);
    left.swap(queue_);
  }
  // closed_ was set under the lock, so Submit can add nothing after the swap.
  for (Entry& entry : left) finish(entry);
}

}  // namespace kestrel::session
