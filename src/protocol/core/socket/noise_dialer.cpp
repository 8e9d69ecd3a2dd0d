#include "protocol/core/socket/noise_dialer.h"

#include <strings.h>

#include "base/crypto.h"
#include "protocol/core/socket/service_constants.h"

namespace kestrel::socket {

HeaderList UpgradeHeaders(std::string_view origin, std::string_view user_agent, const HeaderList& extra) {
  HeaderList headers = {{"Origin", std::string(origin)}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  if (!user_agent.empty()) headers.emplace_back("User-Agent", std::string(user_agent));
  for (const auto& [name, value] : extra) {
    bool replaced = false;
    for (auto& h : headers) {
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
        h.second = value;
        replaced = true;
      }
    }
    if (!replaced) headers.emplace_back(name, value);
  }
  return headers;
}

FrameSocketConfig MakeFrameSocketConfig(const TransportOptions& opts, HeaderList headers) {
  return FrameSocketConfig{opts.url,          std::move(headers), Bytes(kConnHeader.begin(), kConnHeader.end()),
                           opts.extra_ca_pem, opts.dial_tcp,      opts.timing.dial_timeout};
}

Result<std::shared_ptr<NoiseSocket>> OpenNoiseSocket(const Context& ctx, const TransportOptions& opts,
                                                     HeaderList headers, HandshakeConfig config, LoggerPtr log) {
  if (!log) log = NewNoopLogger();
  auto fs = std::make_shared<FrameSocket>(log->Sub("Socket"), MakeFrameSocketConfig(opts, std::move(headers)));
  if (auto st = fs->Connect(ctx); !st) {
    fs->Close(0);
    return Fail(st.error());
  }
  auto ephemeral = crypto::GenerateX25519();
  if (!ephemeral) {
    fs->Close(0);
    return Fail(Errorf("noise handshake failed: %w", ephemeral.error()));
  }
  config.ephemeral = *ephemeral;
  config.root_key = opts.root_key;
  config.clock = opts.clock;
  config.handshake_wait = opts.timing.handshake_wait;
  if (!config.log) config.log = log;
  auto ns = DoHandshake(ctx, fs, config);
  if (!ns) {
    fs->Close(0);
    return Fail(Errorf("noise handshake failed: %w", ns.error()));
  }
  return ns;
}

}  // namespace kestrel::socket
