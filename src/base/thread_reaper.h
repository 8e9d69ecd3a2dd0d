// Joins the threads that their owner cannot: a thread cannot join itself, so
// a TaskGroup destroyed from one of its own tasks hands that task's thread
// here, and it is joined as soon as the task has returned. Nothing is
// detached; the reaper's own thread runs only while it has threads to join.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace kestrel {

class ThreadReaper {
 public:
  // The process's reaper; its destructor joins whatever is left.
  static ThreadReaper& Instance();

  ThreadReaper() = default;
  ~ThreadReaper();
  ThreadReaper(const ThreadReaper&) = delete;
  ThreadReaper& operator=(const ThreadReaper&) = delete;

  // Takes over a joinable thread that is not the reaper's own.
  void Adopt(std::thread t);
  // Waits until every adopted thread has been joined, or fails with the context's error.
  Status JoinAll(const Context& ctx);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::thread> pending_;
  size_t joining_ = 0;
  bool running_ = false;
  std::thread worker_;
};

}  // namespace kestrel
