#include "protocol/core/websocket_dial.h"

#include "base/format.h"
#include "protocol/core/proxy_tunnel.h"
#include "protocol/core/socket/noise_dialer.h"
#include "protocol/core/socket/ws_url.h"

namespace kestrel::core {
namespace {

// Hands the transport a way to reach host:port through the proxy.
void UseTunnel(socket::TransportOptions& opts, const ProxyURL& proxy, std::chrono::seconds timeout) {
  opts.dial_tcp = [proxy, timeout](const Context& ctx, const std::string& host, uint16_t port) -> Result<int> {
    auto tunnel = OpenProxyTunnel(ctx, proxy, host, port, timeout);
    if (!tunnel) return Fail(tunnel.error());
    return tunnel->Release();
  };
}

}  // namespace

Result<std::shared_ptr<socket::NoiseSocket>> DialNoiseSocket(const Context& ctx, const WebsocketDialRequest& req,
                                                             socket::HandshakeConfig hs, const LoggerPtr& log) {
  auto opts = socket::WithDefaults(req.transport);
  if (!opts) return Fail(opts.error());
  if (req.http != nullptr) {
    auto proxy = req.http->ProxyFor(opts->url);
    if (!proxy) return Fail(Errorf("failed to dial whatsapp web websocket: %w", proxy.error()));
    if (proxy->has_value()) {
      UseTunnel(*opts, **proxy, req.http->DialTimeout());
    }
  }
  auto headers = socket::UpgradeHeaders(opts->origin, req.user_agent, req.extra_headers);
  return socket::OpenNoiseSocket(ctx, *opts, std::move(headers), std::move(hs), log);
}

}  // namespace kestrel::core
