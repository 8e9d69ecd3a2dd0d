// The registered event handlers, called in registration order. A handler
// that reports failure stops that event's dispatch; an exception thrown by a
// handler is logged and also ends that dispatch.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "protocol/core/stack_trace.h"

namespace kestrel::core {

// One counter for all clients, so that ids never repeat within a process.
uint32_t NextEventHandlerID();

template <class E>
class EventRegistryT {
 public:
  using Handler = std::function<bool(const E&)>;
  using TypeNamer = std::function<std::string(const E&)>;

  explicit EventRegistryT(TypeNamer namer) : namer_(std::move(namer)) {}

  uint32_t Add(Handler fn) {
    uint32_t id = NextEventHandlerID();
    std::unique_lock<std::shared_mutex> g(mu_);
    handlers_.push_back(Entry{std::move(fn), id});
    return id;
  }

  bool Remove(uint32_t id) {
    std::unique_lock<std::shared_mutex> g(mu_);
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
      if (it->id == id) {
        handlers_.erase(it);
        return true;
      }
    }
    return false;
  }

  void Clear() {
    std::unique_lock<std::shared_mutex> g(mu_);
    handlers_.clear();
  }

  // True when a handler reported failure.
  bool Dispatch(const E& event, const LoggerPtr& log) {
    std::shared_lock<std::shared_mutex> g(mu_);
    for (const auto& h : handlers_) {
      try {
        if (!h.fn(event)) return true;
      } catch (const std::exception& e) {
        log->Errorf("Event handler panicked while handling a %s: %v\n%s", namer_(event), e.what(), StackTrace());
        return false;
      } catch (...) {
        log->Errorf("Event handler panicked while handling a %s: %v\n%s", namer_(event), "unknown exception",
                    StackTrace());
        return false;
      }
    }
    return false;
  }

 private:
  struct Entry {
    Handler fn;
    uint32_t id;
  };
  TypeNamer namer_;
  std::shared_mutex mu_;
  std::vector<Entry> handlers_;
};

}  // namespace kestrel::core
