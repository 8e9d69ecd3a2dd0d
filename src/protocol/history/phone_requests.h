// Requests to the own phone to resend a message this device cannot decrypt.
// A delayed request waits so that a retry that succeeds first can cancel it;
// one long-lived worker task serves every pending request.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/core/client.h"
#include "protocol/core/module_access.h"
#include "protocol/core/types/message_info.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::history {

inline constexpr std::chrono::seconds kPhoneRequestDelay{5};
// Pending delayed requests beyond this are not taken: a flood of
// undecryptable messages cannot grow the map without end.
inline constexpr size_t kMaxPendingPhoneRequests = 512;

class PhoneRequests : public std::enable_shared_from_this<PhoneRequests> {
 public:
  explicit PhoneRequests(core::Client& client);
  PhoneRequests(const PhoneRequests&) = delete;
  PhoneRequests& operator=(const PhoneRequests&) = delete;

  // Sends a message to the account's own devices; filled in by the sending module.
  std::function<Status(const Context&, const WAWebProtobufsE2E::Message&)> SendPeerMessage;
  void SetClock(ClockPtr clock) { clock_ = std::move(clock); }
  std::chrono::nanoseconds Delay{kPhoneRequestDelay};

  void delayedRequestMessageFromPhone(const types::MessageInfo& info);
  void immediateRequestMessageFromPhone(const Context& ctx, const types::MessageInfo& info);
  void cancelDelayedRequestFromPhone(const std::string& id);
  void clearDelayedMessageRequests();
  size_t Pending() const;

 private:
  struct PendingRequest {
    types::MessageInfo info;
    Clock::time_point due;
  };
  bool enabled() const;
  void worker(const Context& ctx);
  void wakeLocked();

  core::Client& client_;
  core::ModuleAccess access_;
  ClockPtr clock_;
  mutable std::mutex mu_;
  std::map<std::string, PendingRequest> pending_;  // under mu_, by message id
  bool worker_running_ = false;                    // under mu_
  std::function<void()> wake_;                     // under mu_: ends the worker's wait
};

// Creates the requests and hooks them into the client: the retry receipt
// asks through the client's hook, a decrypted message cancels its pending
// request and a disconnect cancels all.
std::shared_ptr<PhoneRequests> InstallPhoneRequests(core::Client& client);

}  // namespace kestrel::history
