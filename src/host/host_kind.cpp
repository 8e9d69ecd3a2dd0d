/*
 * Recognises BitlBee by its UI name and, for that host alone, rewrites markup in one pass from
 * left to right, so replaced text is not scanned again.
 */
#include "host/host_kind.h"

#include <string.h>

namespace {

// The numeric forms the session writes, with the names BitlBee decodes.
struct Rewrite {
  const char* from;
  const char* to;
};
constexpr Rewrite kBitlBeeRewrites[] = {
    {"&#34;", "&quot;"},
    {"&#39;", "&apos;"},
    {"<br/>", "<br>"},
};

}  // namespace

gboolean lark_host_is_bitlbee(void) { return g_strcmp0(purple_core_get_ui(), "BitlBee") == 0; }

char* lark_markup_for_host(const char* text) {
  if (text == nullptr) return nullptr;
  if (!lark_host_is_bitlbee()) return g_strdup(text);
  GString* out = g_string_sized_new(strlen(text));
  for (const char* p = text; *p != '\0';) {
    bool rewritten = false;
    // A match skips the whole source form, five characters each; anything else, such as a lone
    // ampersand, is copied one byte.
    for (const Rewrite& r : kBitlBeeRewrites) {
      const size_t n = strlen(r.from);
      if (strncmp(p, r.from, n) == 0) {
        g_string_append(out, r.to);
        p += n;
        rewritten = true;
        break;
      }
    }
    if (!rewritten) g_string_append_c(out, *p++);
  }
  return g_string_free(out, FALSE);
}
