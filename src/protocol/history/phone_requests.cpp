#include "protocol/history/phone_requests.h"

#include <algorithm>
#include <variant>

#include "protocol/core/types/events/message.h"
#include "protocol/send/message_key.h"

namespace kestrel::history {

PhoneRequests::PhoneRequests(core::Client& client) : client_(client), access_(client), clock_(access_.Clock()) {}

bool PhoneRequests::enabled() const {
  return client_.AutomaticMessageRerequestFromPhone && !client_.MessengerConfig.has_value();
}

void PhoneRequests::delayedRequestMessageFromPhone(const types::MessageInfo& info) {
  if (!enabled()) return;
  std::lock_guard<std::mutex> g(mu_);
  if (pending_.count(info.ID) > 0) return;
  if (pending_.size() >= kMaxPendingPhoneRequests) {
    client_.Log->Warnf("Not requesting message %s from phone: too many requests pending", info.ID);
    return;
  }
  pending_.emplace(info.ID, PendingRequest{info, clock_->Now() + Delay});
  if (worker_running_) {
    wakeLocked();
    return;
  }
  auto self = shared_from_this();
  worker_running_ = access_.Go("phone requests", [self](const Context& ctx) { self->worker(ctx); });
  if (!worker_running_) pending_.erase(info.ID);
}

void PhoneRequests::immediateRequestMessageFromPhone(const Context& ctx, const types::MessageInfo& info) {
  if (!enabled()) return;
  Status sent = Fail(Error::New("sending to the own devices is not available"));
  if (SendPeerMessage && client_.Store) {
    sent = SendPeerMessage(ctx, send::BuildUnavailableMessageRequest(*client_.Store, info.Chat, info.Sender, info.ID));
  }
  if (!sent) {
    client_.Log->Warnf("Failed to send request for unavailable message %s to phone: %v", info.ID, sent.error());
  } else {
    client_.Log->Debugf("Requested message %s from phone", info.ID);
  }
}

void PhoneRequests::cancelDelayedRequestFromPhone(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  if (pending_.erase(id) == 0) return;
  client_.Log->Debugf("Cancelled delayed request for message %s from phone", id);
  wakeLocked();
}

void PhoneRequests::clearDelayedMessageRequests() {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [id, request] : pending_) {
    client_.Log->Debugf("Cancelled delayed request for message %s from phone", id);
  }
  pending_.clear();
  wakeLocked();
}

size_t PhoneRequests::Pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return pending_.size();
}

void PhoneRequests::wakeLocked() {
  if (wake_) wake_();
}

void PhoneRequests::worker(const Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  while (true) {
    if (ctx.Done()) pending_.clear();
    if (pending_.empty()) {
      worker_running_ = false;
      return;
    }
    auto next = std::min_element(pending_.begin(), pending_.end(),
                                 [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    const auto now = clock_->Now();
    if (next->second.due <= now) {
      auto info = next->second.info;
      pending_.erase(next);
      lk.unlock();
      immediateRequestMessageFromPhone(ctx, info);
      lk.lock();
      continue;
    }
    const auto wait = next->second.due - now;
    auto [wait_ctx, cancel] = WithCancel(ctx);
    wake_ = cancel;
    lk.unlock();
    (void)clock_->Sleep(wait_ctx, wait);
    lk.lock();
    wake_ = nullptr;
    cancel();
  }
}

std::shared_ptr<PhoneRequests> InstallPhoneRequests(core::Client& client) {
  auto requests = std::make_shared<PhoneRequests>(client);
  std::weak_ptr<PhoneRequests> weak = requests;
  // The client's hook keeps the requests alive.
  client.RequestMessageFromPhoneHook = [requests](const Context& ctx, const types::MessageInfo& info, bool immediate) {
    if (immediate) {
      requests->immediateRequestMessageFromPhone(ctx, info);
    } else {
      requests->delayedRequestMessageFromPhone(info);
    }
  };
  client.AddEventHandler([weak](const events::Event& event) {
    auto live = weak.lock();
    if (!live) return;
    if (const auto* msg = std::get_if<events::Message>(&event)) {
      live->cancelDelayedRequestFromPhone(msg->Info.ID);
    } else if (std::holds_alternative<events::Disconnected>(event)) {
      live->clearDelayedMessageRequests();
    }
  });
  return requests;
}

}  // namespace kestrel::history
