// The upload lane of an account: one long-lived worker, started when first needed, that sends files one after
// another, apart from the worker that carries typed messages, so that a large upload never holds up a text. Each job
// has a context of its own that a cancel by key ends; close ends them all.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"

namespace kestrel::session {

class Handler;

// Files waiting for the lane; one more is refused.
inline constexpr size_t kUploadLaneQueueSize = 64;

class UploadLane {
 public:
  // Runs exactly once: on the lane, or with an ended context when the lane closes before it came to it.
  using Job = std::function<void(Handler& h, const Context& ctx)>;

  // Queues the job under key (unique among the lane's jobs). False when the lane is closed or full; the job then
  // never runs.
  bool Submit(Handler& h, uint64_t key, std::string name, Job job);
  // Ends the context of the queued or running job with that key; nothing when there is none.
  void Cancel(uint64_t key);
  size_t Pending() const;

 private:
  struct Entry {
    uint64_t key = 0;
    std::string name;
    Job job;
    Context ctx;
  };
  void Run(Handler& h, const Context& ctx);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;                           // under mu_
  std::map<uint64_t, std::function<void()>> cancel_;  // under mu_: queued and running jobs
  bool started_ = false;                              // under mu_
  bool closed_ = false;                               // under mu_
};

}  // namespace kestrel::session
