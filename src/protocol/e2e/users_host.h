// The operations of the protocol client that the message-secret, token,
// device-list and user modules use. The Client implements it through one
// adapter (protocol/social/users_adapter.h); tests may use their own.
#pragma once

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

namespace kestrel::e2e {

class UsersHost {
 public:
  virtual ~UsersHost() = default;

  virtual const LoggerPtr& Log() = 0;
  virtual std::shared_ptr<store::Device> Device() = 0;
  virtual ClockPtr Clock() = 0;
  // The context for work that outlives the request that started it.
  virtual Context BackgroundContext() = 0;
  // True when the client speaks the Messenger variant of the protocol.
  virtual bool IsMessenger() = 0;

  virtual Result<binary::Node> SendIQ(const Context& ctx, core::InfoQuery query) = 0;
  virtual Status SendNode(const Context& ctx, const binary::Node& node) = 0;
  virtual std::string GenerateRequestID() = 0;
  // True when a handler reported failure.
  virtual bool DispatchEvent(const events::Event& event) = 0;
  // Runs fn in a task owned by the client; false (fn not run) once the client stops.
  virtual bool Go(std::string name, std::function<void(const Context&)> fn) = 0;
};

}  // namespace kestrel::e2e
