/*
 * Under KESTREL_TESTING, replaces single transport options with values from the environment, each
 * independently of the others; without that macro the options stay as they came.
 */
#include "session/testing_overrides.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/encoding.h"

namespace kestrel::session {

void apply_testing_overrides(socket::TransportOptions& options) {
#ifdef KESTREL_TESTING
  auto env = [](const char* name) -> const char* {
    // A variable that is set but empty counts as unset.
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
  };
  if (const char* url = env("KESTREL_TEST_WS_URL")) options.url = url;
  if (const char* origin = env("KESTREL_TEST_ORIGIN")) options.origin = origin;
  if (const char* media = env("KESTREL_TEST_MEDIA_URL")) options.media_base_url = media;
  if (const char* key = env("KESTREL_TEST_ROOT_KEY")) {
    // A value that does not decode as hex leaves the current root key in place.
    if (auto bytes = HexDecode(key); bytes) options.root_key = std::move(*bytes);
  }
  if (const char* ca = env("KESTREL_TEST_CA_FILE")) {
    std::ifstream in(ca);
    std::stringstream pem;
    pem << in.rdbuf();
    options.extra_ca_pem = pem.str();
  }
#else
  (void)options;
#endif
}

}  // namespace kestrel::session
