/*
 * Writes one log line for a failure that Guarded caught, by the route its calling thread may use.
 */
#include "host/callback_guard.h"

#include <glib.h>
#include <purple.h>

namespace kestrel::host {

void LogCallbackFault(const char* what, const char* why, bool main_loop) noexcept {
  if (main_loop) {
    purple_debug_error("kestrel", "%s failed: %s\n", what, why);
  } else {
    g_log("kestrel", G_LOG_LEVEL_MESSAGE, "%s failed: %s", what, why);
  }
}

}  // namespace kestrel::host
