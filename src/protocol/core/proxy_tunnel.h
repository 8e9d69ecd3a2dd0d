// A TCP connection to host:port opened through an HTTP CONNECT or SOCKS5
// proxy by curl, handed over as a plain socket descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "protocol/core/proxy_url.h"

namespace kestrel::core {

// Owns one socket descriptor.
class TunnelSocket {
 public:
  TunnelSocket() = default;
  explicit TunnelSocket(int fd) : fd_(fd) {}
  ~TunnelSocket();
  TunnelSocket(TunnelSocket&& other) noexcept : fd_(other.Release()) {}
  TunnelSocket& operator=(TunnelSocket&& other) noexcept;
  TunnelSocket(const TunnelSocket&) = delete;
  TunnelSocket& operator=(const TunnelSocket&) = delete;

  int fd() const { return fd_; }
  // Gives up ownership.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Fails with a text naming the proxy (without its credentials) when the
// proxy cannot be reached, refuses the credentials or refuses the target.
Result<TunnelSocket> OpenProxyTunnel(const Context& ctx, const ProxyURL& proxy, const std::string& host,
                                     uint16_t port, std::chrono::seconds timeout);

// One curl_global_init for the process.
void EnsureCurlInitialized();

}  // namespace kestrel::core
