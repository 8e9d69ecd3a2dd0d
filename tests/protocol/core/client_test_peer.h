// The client's internals that tests drive directly: requests, frames, the
// waiter map and the HTTP clients.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "protocol/core/client.h"

namespace kestrel::core {

class ClientTestPeer {
 public:
  explicit ClientTestPeer(Client& c) : c_(c) {}

  Result<binary::Node> sendIQ(const Context& ctx, InfoQuery q) { return c_.sendIQ(ctx, std::move(q)); }
  Result<std::string> sendMexIQ(const Context& ctx, std::string_view id, const std::string& vars) {
    return c_.sendMexIQ(ctx, id, vars);
  }
  std::string generateRequestID() { return c_.generateRequestID(); }
  const std::string& uniqueID() const { return c_.uniqueID(); }
  void handleFrame(const Context& ctx, ByteView frame, const NodeQueue& queue) { c_.handleFrame(ctx, frame, queue); }
  // The registered handler of the node's tag, as the handler queue runs it.
  void runNodeHandler(const binary::Node& node) { c_.runNodeHandler(node); }
  ResponseWaiters& responseWaiters() { return c_.responseWaiters(); }
  void sendUnifiedSession(bool rate_limited) { c_.sendUnifiedSession(rate_limited); }
  std::atomic<int>& sendActiveReceipts() { return c_.sendActiveReceipts; }
  TaskGroup& tasks() { return c_.tasks(); }
  HTTPClient& mediaHTTP() { return c_.mediaHTTP(); }
  HTTPClient& websocketHTTP() { return c_.websocketHTTP(); }
  HTTPClient& preLoginHTTP() { return c_.preLoginHTTP(); }

 private:
  Client& c_;
};

inline ClientTestPeer Peer(Client& c) { return ClientTestPeer(c); }

}  // namespace kestrel::core
