// "echo-sent-messages": who shows a sent message in its conversation, and when.
#pragma once

#include <optional>
#include <string>

namespace kestrel::session {

class Handler;

// The setting with the session's fallback "on-success", or the override of the current thread's send.
std::string echo_setting(Handler& h);

// While it lives, echo_setting answers `setting` on this thread: a send the "internal" mode moved off the main loop
// shows its line itself, as "on-success" does.
class EchoOverride {
 public:
  explicit EchoOverride(std::string setting);
  ~EchoOverride();
  EchoOverride(const EchoOverride&) = delete;
  EchoOverride& operator=(const EchoOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace kestrel::session
