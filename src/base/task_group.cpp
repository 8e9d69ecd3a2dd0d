#include "base/task_group.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "base/thread_reaper.h"

namespace kestrel {
namespace {

std::string StackTrace() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n && symbols != nullptr; ++i) {
    out += "\n  ";
    out += symbols[i];
  }
  std::free(symbols);
  return out;
}

}  // namespace

bool RunGuarded(const LoggerPtr& log, std::string_view what, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    log->Errorf("%s panicked: %s%s", what, e.what(), StackTrace());
  } catch (...) {
    log->Errorf("%s panicked: unknown exception%s", what, StackTrace());
  }
  return false;
}

TaskGroup::TaskGroup(LoggerPtr log, const Context& parent) : log_(std::move(log)) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  Stop();
  // Only the calling thread can be left, when the owner is destroyed by one
  // of its own tasks: it cannot join itself, so the reaper joins it once the
  // task has returned.
  std::lock_guard<std::mutex> g(mu_);
  for (auto& t : tasks_) ThreadReaper::Instance().Adopt(std::move(t.thread));
  tasks_.clear();
}

bool TaskGroup::Go(std::string name, std::function<void(const Context&)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopped_ || ctx_.Done()) return false;
  ReapFinished();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t([log = log_, ctx = ctx_, finished, name = std::move(name), fn = std::move(fn)] {
    RunGuarded(log, name, [&] { fn(ctx); });
    finished->store(true);
  });
  tasks_.push_back(Task{std::move(t), finished});
  return true;
}

void TaskGroup::ReapFinished() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Cancel() { cancel_(); }

void TaskGroup::Wait() {
  for (;;) {
    std::thread to_join;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = std::find_if(tasks_.begin(), tasks_.end(),
                             [](const Task& t) { return t.thread.get_id() != std::this_thread::get_id(); });
      if (it == tasks_.end()) return;
      to_join = std::move(it->thread);
      tasks_.erase(it);
    }
    to_join.join();
  }
}

void TaskGroup::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
  }
  Cancel();
  Wait();
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.finished->load() ? 0 : 1;
  return n;
}

}  // namespace kestrel
