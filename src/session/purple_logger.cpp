/*
 * Passes log lines to the host as debug records, with the topic in front and the level translated
 * to the host's scale.
 */
#include "session/purple_logger.h"

#include <memory>

#include "base/format.h"
#include "session/record_senders.h"

namespace kestrel::session {

int HostLogLevel(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return 1;
    case LogLevel::kInfo:
      return 2;
    case LogLevel::kWarn:
      return 3;
    case LogLevel::kError:
      return 4;
  }
  // Reached for a value outside the enumerators, which is logged at the lowest level.
  return 1;
}

// Sends without asking Enabled; that test is the caller's.
void purpleLogger::Write(LogLevel level, std::string_view text) {
  purple_debug(HostLogLevel(level), Sprintf("[%s] %s\n", topic_, text));
}

bool purpleLogger::Enabled(LogLevel level) const { return lark_log_enabled(HostLogLevel(level)) != 0; }

LoggerPtr purpleLogger::Sub(std::string_view name) {
  return std::make_shared<purpleLogger>(account_, Sprintf("%s/%s", topic_, name));
}

}  // namespace kestrel::session
