// The simulated service's helper process (sim_driver.cpp): started with pipes, one command line in, one answer line
// out. Every wait has a limit and runs the caller's main loop meanwhile, so that the plugin keeps working.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::testing {

class SimProcess {
 public:
  // Runs the caller's main loop until the condition holds or the limit passes; returns the condition's last value.
  using Pump = std::function<bool(const std::function<bool()>& condition, std::chrono::milliseconds limit)>;

  explicit SimProcess(Pump pump) : pump_(std::move(pump)) {}
  // "quit", then the process is waited for (and killed when it does not end).
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts the program with args and reads its "ready" line; when that names a service ("url=..."), sets the
  // test-build environment that points the plugin at it. With tls_ca_file the service serves wss:// and the plugin
  // trusts the CA that it writes there.
  bool Start(const char* program, const std::vector<std::string>& args = {}, const std::string& tls_ca_file = {});
  // The answer's value after "ok", or nullopt with error() set.
  std::optional<std::string> Command(const std::string& command);
  const std::string& error() const { return error_; }
  void Stop();
  // Ends the process at once with SIGKILL, as a crash would, and reaps it.
  void Kill();

 private:
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);

  Pump pump_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string error_;
  bool owns_environment_ = false;  // set the test-build environment
};

}  // namespace kestrel::testing
