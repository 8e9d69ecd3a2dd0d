/*
 * GLib returns a fresh heap string that g_free must release, so the unique_ptr owns it while it is
 * copied out.
 */
#include "session/markup_escape.h"

#include <glib.h>

#include <memory>

namespace kestrel::session {

std::string markup_escape(std::string_view text) {
  std::unique_ptr<gchar, decltype(&g_free)> escaped(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())),
                                                    &g_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace kestrel::session
