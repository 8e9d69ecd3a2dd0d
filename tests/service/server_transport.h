// One accepted WebSocket connection of the service. Every Beast operation runs
// on the service's I/O thread; the connection's own thread waits for results.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel::sim {

struct UpgradeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header with this name (case-blind), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class ServerTransport {
 public:
  struct Message {
    Bytes data;
    bool binary = true;
  };
  virtual ~ServerTransport() = default;
  // Reads the upgrade request; then refuses it with `refuse_status` (when not
  // 0) or accepts it. A refused upgrade fails after the answer is written.
  virtual Result<UpgradeRequest> Accept(int refuse_status) = 0;
  virtual Result<Message> Read() = 0;
  // Queued in call order.
  virtual void Write(Bytes data, bool binary) = 0;
  virtual void Close() = 0;
};

std::unique_ptr<ServerTransport> NewServerTransport(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
                                                    boost::asio::ssl::context* tls, bool deflate);

}  // namespace kestrel::sim
