#include "protocol/core/socket/transport_options.h"

#include "base/encoding.h"
#include "base/format.h"
#include "protocol/core/socket/service_constants.h"

namespace kestrel::socket {

Result<TransportOptions> WithDefaults(TransportOptions opts) {
  if (opts.url.empty()) opts.url = std::string(kDefaultEndpoint);
  if (opts.origin.empty()) opts.origin = std::string(kDefaultOrigin);
  if (opts.media_base_url.empty()) opts.media_base_url = std::string(kDefaultMediaBaseURL);
  if (opts.root_key.empty()) {
    auto key = HexDecode(kDefaultRootKeyHex);
    if (!key) return Fail(key.error());
    opts.root_key = std::move(*key);
  }
  if (opts.root_key.size() != 32) return Fail(Errorf("root key must be 32 bytes, got %d", opts.root_key.size()));
  if (!opts.clock) opts.clock = RealClock();
  return opts;
}

}  // namespace kestrel::socket
