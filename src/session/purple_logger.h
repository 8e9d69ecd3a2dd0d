// The logger the protocol library, the store and the handler write through: every line becomes a "log" record that
// the host writes into its debug log as "[topic] text".
#pragma once

#include <string>
#include <string_view>

#include "base/logger.h"
#include "session/lark_message.h"

namespace kestrel::session {

class purpleLogger final : public Logger {
 public:
  purpleLogger(PurpleAccount* account, std::string topic) : account_(account), topic_(std::move(topic)) {}

  void Write(LogLevel level, std::string_view text) override;
  // The host's debug setting: a line the host would not write is neither formatted nor bridged.
  bool Enabled(LogLevel level) const override;
  // Same account, topic "parent/name".
  LoggerPtr Sub(std::string_view name) override;

  const std::string& topic() const { return topic_; }

 private:
  PurpleAccount* account_;  // kept for sub-loggers; the records carry none
  std::string topic_;
};

// The host's debug level for a log level: misc 1, info 2, warning 3, error 4.
int HostLogLevel(LogLevel level);

}  // namespace kestrel::session
