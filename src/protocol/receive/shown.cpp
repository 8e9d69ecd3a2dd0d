// Holding a received stanza until the application has shown its message.
#include "protocol/receive/shown.h"

#include "protocol/receive/receiver.h"

namespace kestrel::receive {

namespace {

// The stanza whose Message event this thread is dispatching.
thread_local std::shared_ptr<Receiver::PendingStanza>* tls_current = nullptr;

}  // namespace

CurrentStanza::CurrentStanza(std::shared_ptr<Receiver::PendingStanza>& pending) : previous_(tls_current) {
  tls_current = &pending;
}

CurrentStanza::~CurrentStanza() { tls_current = previous_; }

bool HoldUntilShown() {
  if (tls_current == nullptr || !*tls_current) return false;
  auto& pending = *tls_current;
  if (!pending->held) {
    pending->held = true;
    pending->receiver->holdUntilShown(pending);
  }
  return true;
}

bool AfterDeliveryReceipt(std::function<void()> fn) {
  if (tls_current == nullptr || !*tls_current) return false;
  (*tls_current)->after_receipt.push_back(std::move(fn));
  return true;
}

void Receiver::holdUntilShown(const std::shared_ptr<PendingStanza>& pending) {
  std::lock_guard<std::mutex> g(awaiting_mu_);
  awaiting_[pending->info.ID] = pending;
  awaiting_order_.push_back(pending->info.ID);
  // The oldest ids go first; an id already confirmed leaves nothing behind.
  while (awaiting_order_.size() > kMaxAwaitingShown) {
    auto it = awaiting_.find(awaiting_order_.front());
    if (it != awaiting_.end() && !it->second->dispatching && !it->second->shown) {
      client_.Log->Warnf("Message %s was never confirmed as shown; the server will deliver it again", it->first);
      awaiting_.erase(it);
    }
    awaiting_order_.pop_front();
  }
}

bool Receiver::Shown(const std::string& id) {
  std::shared_ptr<PendingStanza> ready;
  {
    std::lock_guard<std::mutex> g(awaiting_mu_);
    auto it = awaiting_.find(id);
    if (it == awaiting_.end()) return false;
    if (it->second->shown) return true;
    it->second->shown = true;
    // Shown before its stanza was done: the stanza's end finishes it.
    if (it->second->dispatching) return true;
    ready = it->second;
  }
  finishShown(std::move(ready), false);
  return true;
}

size_t Receiver::AwaitingShown() const {
  std::lock_guard<std::mutex> g(awaiting_mu_);
  return awaiting_.size();
}

void Receiver::finishShown(std::shared_ptr<PendingStanza> pending, bool may_wait) {
  auto finish = [this, pending](const Context& ctx) {
    for (const auto& hash : pending->hashes) clearBufferedPlaintext(ctx, hash, pending->info.ID);
    // Waiting until the plaintexts are gone: a redelivery meanwhile is still recognised as waiting, not shown again.
    {
      std::lock_guard<std::mutex> g(awaiting_mu_);
      auto it = awaiting_.find(pending->info.ID);
      if (it != awaiting_.end() && it->second == pending) awaiting_.erase(it);
    }
    sendMessageReceipt(ctx, pending->info, pending->node);
    for (const auto& fn : pending->after_receipt) fn();
  };
  if (may_wait) {
    access_.Background(client_.BackgroundEventCtx, finish);
    return;
  }
  // The host's main loop confirms: it never waits for room in the worker's queue, a full one gets a task instead.
  auto [now, cancel] = WithCancel(client_.BackgroundEventCtx);
  cancel();
  if (!access_.Background(now, finish)) access_.Go("shown message", finish);
}

void Receiver::endHeldDispatch(const std::shared_ptr<PendingStanza>& pending) {
  bool shown = false;
  {
    std::lock_guard<std::mutex> g(awaiting_mu_);
    pending->dispatching = false;
    shown = pending->shown;
  }
  if (shown) finishShown(pending, true);
}

void Receiver::dropHold(const std::string& id) {
  std::lock_guard<std::mutex> g(awaiting_mu_);
  awaiting_.erase(id);
}

}  // namespace kestrel::receive
