// The logging interface of the protocol client, the store and the session.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace kestrel {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

std::string_view LogLevelName(LogLevel level);  // "DEBUG", "INFO", "WARN", "ERROR"

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Write(LogLevel level, std::string_view text) = 0;
  // A logger for a named part; names nest with "/".
  virtual std::shared_ptr<Logger> Sub(std::string_view module) = 0;
  // Cheap check made before a line is formatted: a line at a level that is
  // not enabled is never rendered. Expensive renderings (nodes, records) are
  // guarded by it at the call site too.
  virtual bool Enabled(LogLevel level) const {
    (void)level;
    return true;
  }

  template <class... A>
  void Debugf(std::string_view fmt, const A&... a) {
    if (Enabled(LogLevel::kDebug)) Write(LogLevel::kDebug, Sprintf(fmt, a...));
  }
  template <class... A>
  void Infof(std::string_view fmt, const A&... a) {
    if (Enabled(LogLevel::kInfo)) Write(LogLevel::kInfo, Sprintf(fmt, a...));
  }
  template <class... A>
  void Warnf(std::string_view fmt, const A&... a) {
    if (Enabled(LogLevel::kWarn)) Write(LogLevel::kWarn, Sprintf(fmt, a...));
  }
  template <class... A>
  void Errorf(std::string_view fmt, const A&... a) {
    if (Enabled(LogLevel::kError)) Write(LogLevel::kError, Sprintf(fmt, a...));
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// Discards everything.
LoggerPtr NewNoopLogger();
// Writes "HH:MM:SS.mmm [module LEVEL] text" lines to stderr, for tools and tests.
LoggerPtr NewStderrLogger(std::string module, LogLevel min_level = LogLevel::kInfo);

// Keeps every line in memory; tests read them back.
class MemoryLogger : public Logger, public std::enable_shared_from_this<MemoryLogger> {
 public:
  struct Line {
    LogLevel level;
    std::string module;
    std::string text;
  };
  explicit MemoryLogger(std::string module = "") : module_(std::move(module)) {}
  void Write(LogLevel level, std::string_view text) override;
  LoggerPtr Sub(std::string_view module) override;
  std::vector<Line> Lines() const;
  // True if some line contains the text.
  bool Contains(std::string_view text) const;

 private:
  MemoryLogger(std::shared_ptr<MemoryLogger> root, std::string module) : module_(std::move(module)), root_(std::move(root)) {}
  MemoryLogger& Root() { return root_ ? *root_ : *this; }
  const MemoryLogger& Root() const { return root_ ? *root_ : *this; }
  std::string module_;
  std::shared_ptr<MemoryLogger> root_;
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace kestrel
