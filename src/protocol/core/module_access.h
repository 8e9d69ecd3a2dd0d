// What protocol modules (media, users and tokens, and the messaging modules to
// come) reach of the Client beyond its public surface: requests, the client's
// own workers and tasks, and the transport's HTTP and web settings. Each
// module's adapter holds one of these; nothing else sees the internals.
#pragma once

#include <functional>
#include <string>

#include "protocol/core/client.h"

namespace kestrel::core {

class ModuleAccess {
 public:
  explicit ModuleAccess(Client& client) : client_(client) {}

  Client& client() { return client_; }
  ClockPtr Clock() const { return client_.clock(); }
  Result<binary::Node> SendIQ(const Context& ctx, InfoQuery query) { return client_.sendIQ(ctx, std::move(query)); }
  Result<Bytes> SendNode(const Context& ctx, const binary::Node& node) { return client_.sendNode(ctx, node); }
  std::string GenerateRequestID() { return client_.generateRequestID(); }
  // Acknowledgement of an incoming node (code 0: no error attribute).
  void SendAck(const Context& ctx, const binary::Node& node, int code) { client_.sendAck(ctx, node, code); }
  // The ack now, or (SynchronousAck) a finisher that sends it unless handling failed.
  std::function<void(bool failed)> MaybeDeferredAck(const Context& ctx, const binary::Node& node) {
    return client_.maybeDeferredAck(ctx, node);
  }
  // Off: delivery receipts go out as "inactive".
  bool SendActiveReceipts() const { return client_.sendActiveReceipts.load() != 0; }
  // Runs fn on the client's bounded background worker, in posting order:
  // side work that remote input starts never gets a thread of its own.
  bool Background(const Context& ctx, std::function<void(const Context&)> fn) {
    return client_.background_queue_.Post(ctx, std::move(fn));
  }
  // A task of its own, for long work that must not hold the background worker.
  bool Go(std::string name, std::function<void(const Context&)> fn) {
    return client_.tasks_.Go(std::move(name), std::move(fn));
  }
  HTTPClient& MediaHTTP() { return client_.mediaHTTP(); }
  // The answer waiter of a stanza sent with an id of the sender's choosing.
  ResponseWaiter WaitResponse(const std::string& id) { return client_.responseWaiters().Wait(id); }
  void CancelResponse(const std::string& id, const ResponseWaiter& waiter) {
    client_.responseWaiters().Cancel(id, waiter);
  }
  // Resends an encoded stanza once after a reconnect (see Client::retryFrame).
  Result<binary::Node> RetryFrame(const Context& ctx, std::string_view action, const std::string& id,
                                  const binary::Node& marker, ByteView data, std::chrono::nanoseconds timeout) {
    return client_.retryFrame(ctx, action, id, marker, data, timeout);
  }
  const LoggerPtr& SendLog() const { return client_.sendLog(); }

 private:
  Client& client_;
};

}  // namespace kestrel::core
