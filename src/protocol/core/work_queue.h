// Side work of the client on one long-lived thread: a bounded queue of jobs
// run in the order they were posted. A full queue makes the poster wait (its
// context permitting), so remote input never turns into a thread per item.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "protocol/core/expected_disconnect.h"

namespace kestrel::core {

class WorkQueue {
 public:
  using Job = std::function<void(const Context&)>;

  // The worker runs as a task of `tasks`, started with the first job.
  WorkQueue(std::string name, size_t capacity, TaskGroup& tasks, LoggerPtr log);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Waits for room while ctx lasts. From the worker itself a full queue would
  // never drain, so the job is dropped there, with a warning. False when the
  // job was not queued.
  bool Post(const Context& ctx, Job job);
  size_t Dropped() const;

 private:
  void Run(const Context& ctx);
  bool OnWorker() const;

  const std::string name_;
  TaskGroup& tasks_;
  LoggerPtr log_;
  Channel<Job> jobs_;
  mutable std::mutex mu_;
  bool started_ = false;
  std::thread::id worker_;
  size_t dropped_ = 0;
};

}  // namespace kestrel::core
