// The local simulated service, transport side: a WebSocket server on
// 127.0.0.1 (ws:// or wss://) with its own Noise responder, certificate chain
// and checks of what the client sends. A node router plugs in through the
// frame handler and Connection::SendFrame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "tests/service/cert_factory.h"
#include "tests/service/connection.h"

namespace kestrel::sim {

struct ServiceOptions {
  bool tls = false;
  uint16_t port = 0;  // 0: an ephemeral port
  std::string path = "/ws/chat";
  bool deflate = true;  // accept permessage-deflate when the client offers it
  LoggerPtr log;
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> Start(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  uint16_t port() const;
  std::string url() const;
  // The CA of the wss:// certificate (empty for ws://).
  const std::string& ca_pem() const;
  const Key32& root_public() const;
  const Key32& static_public() const;

  // Settings for the connections that start after the call.
  void SetCertFault(CertFault fault);
  void SetUpgradeStatus(int status);  // 0 accepts
  void SetAnswerHello(bool answer);
  // The time the certificate validity is made around (default: the real time).
  void SetCertTime(std::optional<std::chrono::system_clock::time_point> t);
  void SetFrameHandler(std::function<void(Connection&, Bytes)> handler);

  // The next connection that finished its handshake or ended before it.
  Result<std::shared_ptr<Connection>> NextConnection(const Context& ctx);
  std::vector<std::shared_ptr<Connection>> Connections() const;

 private:
  class Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel::sim
