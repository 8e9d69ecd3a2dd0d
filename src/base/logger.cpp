#include "base/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace kestrel {

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "?";
}

namespace {

class NoopLogger final : public Logger, public std::enable_shared_from_this<NoopLogger> {
 public:
  void Write(LogLevel, std::string_view) override {}
  LoggerPtr Sub(std::string_view) override { return shared_from_this(); }
  bool Enabled(LogLevel) const override { return false; }
};

class StderrLogger final : public Logger {
 public:
  StderrLogger(std::string module, LogLevel min) : module_(std::move(module)), min_(min) {}
  bool Enabled(LogLevel level) const override { return level >= min_; }
  void Write(LogLevel level, std::string_view text) override {
    if (level < min_) return;
    auto now = std::chrono::system_clock::now();
    auto t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::string line = Sprintf("%s.%03d [%s %s] %s\n", stamp, static_cast<int>(ms), module_, LogLevelName(level), text);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  LoggerPtr Sub(std::string_view module) override {
    return std::make_shared<StderrLogger>(module_.empty() ? std::string(module) : module_ + "/" + std::string(module),
                                          min_);
  }

 private:
  std::string module_;
  LogLevel min_;
};

}  // namespace

LoggerPtr NewNoopLogger() {
  static LoggerPtr logger = std::make_shared<NoopLogger>();
  return logger;
}

LoggerPtr NewStderrLogger(std::string module, LogLevel min_level) {
  return std::make_shared<StderrLogger>(std::move(module), min_level);
}

void MemoryLogger::Write(LogLevel level, std::string_view text) {
  auto& root = Root();
  std::lock_guard<std::mutex> g(root.mu_);
  root.lines_.push_back(Line{level, module_, std::string(text)});
}

LoggerPtr MemoryLogger::Sub(std::string_view module) {
  std::shared_ptr<MemoryLogger> root = root_ ? root_ : shared_from_this();
  std::string name = module_.empty() ? std::string(module) : module_ + "/" + std::string(module);
  return std::shared_ptr<MemoryLogger>(new MemoryLogger(root, std::move(name)));
}

std::vector<MemoryLogger::Line> MemoryLogger::Lines() const {
  auto& root = Root();
  std::lock_guard<std::mutex> g(root.mu_);
  return root.lines_;
}

bool MemoryLogger::Contains(std::string_view text) const {
  for (const auto& l : Lines()) {
    if (l.text.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kestrel
