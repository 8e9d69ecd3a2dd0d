// Threads owned by one object. Each task runs with the group's context,
// catches every exception at its top and logs it with a stack trace; the
// destructor cancels and joins every task, so nothing outlives its owner.
// Destroyed from one of its own tasks, it joins the others and hands the
// caller's thread to the ThreadReaper, which joins it when the task returns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/logger.h"

namespace kestrel {

class TaskGroup {
 public:
  explicit TaskGroup(LoggerPtr log, const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own. False (and fn not run) once the group
  // is cancelled.
  bool Go(std::string name, std::function<void(const Context&)> fn);
  // Cancels the group's context; tasks are expected to return soon.
  void Cancel();
  // Joins every task. Called from one of the group's own tasks it joins the
  // others and leaves the caller to the destructor.
  void Wait();
  // Cancel and Wait.
  void Stop();

  const Context& context() const { return ctx_; }
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void ReapFinished();

  LoggerPtr log_;
  Context ctx_;
  std::function<void()> cancel_;
  mutable std::mutex mu_;
  std::list<Task> tasks_;
  bool stopped_ = false;
};

// Runs fn, turning any exception into a logged error (with a stack trace).
// For event handlers and C callbacks that must not let an exception escape.
bool RunGuarded(const LoggerPtr& log, std::string_view what, const std::function<void()>& fn);

}  // namespace kestrel
