// The operations of the protocol client that pairing and the prekey logic
// use. The Client implements it through ClientAdapter; tests use a recorder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/info_query.h"
#include "protocol/core/types/events/event.h"
#include "store/device.h"

namespace kestrel::pairing {

class ClientHost {
 public:
  virtual ~ClientHost() = default;

  virtual const LoggerPtr& Log() = 0;
  virtual std::shared_ptr<store::Device> Device() = 0;
  virtual ClockPtr Clock() = 0;

  virtual Result<binary::Node> SendIQ(const Context& ctx, core::InfoQuery query) = 0;
  virtual Status SendNode(const Context& ctx, const binary::Node& node) = 0;
  // True when a handler reported failure.
  virtual bool DispatchEvent(const events::Event& event) = 0;
  // Runs fn in a task owned by the client.
  virtual void Go(std::string name, std::function<void(const Context&)> fn) = 0;
  virtual void Disconnect() = 0;

  virtual void SetPaired(bool paired) = 0;
  virtual void SetServerTimeOffset(std::chrono::seconds offset) = 0;
  // Clears forceAutoReconnect and sets expectedDisconnect: the server closes
  // the stream after pairing and asks for a new login.
  virtual void ExpectPairingDisconnect() = 0;
  // The unified-session node without rate limit.
  virtual void SendUnifiedSession() = 0;
  virtual void StoreLIDPNMapping(const Context& ctx, const types::JID& first, const types::JID& second) = 0;
};

}  // namespace kestrel::pairing
