// A UsersHost over a real SQLite device and a manual clock, for the modules
// that need no network (message secrets, stored tokens).
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "protocol/core/errors.h"
#include "protocol/e2e/users_host.h"
#include "tests/protocol/e2e/e2e_test_util.h"

namespace kestrel::e2e {

class LocalUsersHost final : public UsersHost {
 public:
  explicit LocalUsersHost(std::string_view own_jid = "15551230000:7@s.whatsapp.net")
      : clock_(
            std::make_shared<ManualClock>(std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56))),
        log_(std::make_shared<MemoryLogger>("Client")),
        log_ptr_(log_),
        tasks_(NewNoopLogger()) {
    container_ = db_.Open();
    device_ = NewSavedDevice(*container_, own_jid);
  }

  const LoggerPtr& Log() override { return log_ptr_; }
  std::shared_ptr<store::Device> Device() override { return device_; }
  ClockPtr Clock() override { return clock_; }
  Context BackgroundContext() override { return Context::Background(); }
  bool IsMessenger() override { return false; }
  Result<binary::Node> SendIQ(const Context&, core::InfoQuery) override { return Fail(core::kErrNotConnected); }
  Status SendNode(const Context&, const binary::Node&) override { return Fail(core::kErrNotConnected); }
  std::string GenerateRequestID() override { return "local-1"; }
  bool DispatchEvent(const events::Event&) override { return false; }
  bool Go(std::string name, std::function<void(const Context&)> fn) override {
    return tasks_.Go(std::move(name), std::move(fn));
  }
  void WaitTasks() { tasks_.Wait(); }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<MemoryLogger> log_;
  LoggerPtr log_ptr_;
  TempDB db_;
  std::shared_ptr<store::Container> container_;
  std::shared_ptr<store::Device> device_;
  TaskGroup tasks_;  // last: joined first
};

}  // namespace kestrel::e2e
