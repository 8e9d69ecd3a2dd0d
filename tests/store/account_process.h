// One account in a process of its own, as a BitlBee server runs one per IRC
// user: the child runs a body with a line channel to the parent, which sends
// it commands and reads its answers. For tests and benchmarks of several
// accounts on one database.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace kestrel::testing {

// Both ends speak in lines; a read waits at most its limit.
class LineChannel {
 public:
  LineChannel(int in, int out) : in_(in), out_(out) {}
  ~LineChannel();
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;

  Status Send(const std::string& line);
  Result<std::string> Receive(std::chrono::milliseconds limit = std::chrono::minutes(5));

 private:
  int in_;
  int out_;
  std::string buffer_;
};

class AccountProcess {
 public:
  // The child's exit status is what body returns. Call before the caller
  // starts threads of its own: only the forking thread goes on in the child.
  using Body = std::function<int(LineChannel&)>;
  static Result<std::unique_ptr<AccountProcess>> Start(const Body& body);
  // A child still running is killed.
  ~AccountProcess();
  AccountProcess(const AccountProcess&) = delete;
  AccountProcess& operator=(const AccountProcess&) = delete;

  LineChannel& channel() { return *channel_; }
  // The child's exit status once it has ended (-1 when it was killed by a signal).
  Result<int> Wait();

 private:
  AccountProcess(pid_t pid, std::unique_ptr<LineChannel> channel) : pid_(pid), channel_(std::move(channel)) {}
  pid_t pid_;
  std::unique_ptr<LineChannel> channel_;
};

}  // namespace kestrel::testing
