// libpurple and the session's threads call the host layer through C: no exception may leave it. What can throw in
// these functions is the standard library (allocation, locking); such a fault is logged and the function answers
// its failure value.
#ifndef KESTREL_HOST_CALLBACK_GUARD_H
#define KESTREL_HOST_CALLBACK_GUARD_H

#include <exception>
#include <utility>

namespace kestrel::host {

// Main loop: into libpurple's debug log. Other threads: through GLib's thread-safe log.
void LogCallbackFault(const char* what, const char* why, bool main_loop) noexcept;

// fn's result, or `failure` when fn threw.
template <class R, class F>
R Guarded(const char* what, R failure, F&& fn, bool main_loop = true) noexcept {
  try {
    return std::forward<F>(fn)();
  } catch (const std::exception& e) {
    LogCallbackFault(what, e.what(), main_loop);
  } catch (...) {
    LogCallbackFault(what, "unknown exception", main_loop);
  }
  return failure;
}

// False when fn threw.
template <class F>
bool GuardedVoid(const char* what, F&& fn, bool main_loop = true) noexcept {
  return Guarded(
      what, false,
      [&] {
        std::forward<F>(fn)();
        return true;
      },
      main_loop);
}

// For functions that session threads call.
template <class R, class F>
R GuardedAnyThread(const char* what, R failure, F&& fn) noexcept {
  return Guarded(what, failure, std::forward<F>(fn), false);
}

}  // namespace kestrel::host

#endif
