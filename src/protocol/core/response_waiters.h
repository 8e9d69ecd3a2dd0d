// Requests waiting for their answers, by request id. Each waiter is a
// single-slot queue that receives the answer or a disconnect marker.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "protocol/core/binary/node.h"

namespace kestrel::core {

using ResponseWaiter = std::shared_ptr<Channel<binary::Node>>;

class ResponseWaiters {
 public:
  ResponseWaiter Wait(const std::string& id);
  // Closes and removes the waiter, if it is still the one under id.
  void Cancel(const std::string& id, const ResponseWaiter& waiter);
  // Hands node to the waiter of its id; false when nobody waits for it. The
  // hand-over happens outside the lock.
  bool Receive(const Context& ctx, const binary::Node& node);
  // Gives every waiter the marker (or closes it when its slot is taken) and
  // starts over with no waiters.
  void Clear(const binary::Node& marker);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ResponseWaiter> waiters_;
};

// The fixed node every waiter gets when the connection ends without a stream error.
const binary::Node& XMLStreamEndNode();
// True for "xmlstreamend" and "stream:error" nodes.
bool IsDisconnectNode(const binary::Node& node);
// A stream error that means the session was lost: code 401, or a conflict of
// type "replaced" or "device_removed".
bool IsAuthErrorDisconnect(const binary::Node& node);

}  // namespace kestrel::core
