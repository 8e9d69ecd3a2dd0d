#include "protocol/core/response_waiters.h"

namespace kestrel::core {

ResponseWaiter ResponseWaiters::Wait(const std::string& id) {
  auto waiter = std::make_shared<Channel<binary::Node>>(1);
  std::lock_guard<std::mutex> g(mu_);
  waiters_[id] = waiter;
  return waiter;
}

void ResponseWaiters::Cancel(const std::string& id, const ResponseWaiter& waiter) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = waiters_.find(id);
    if (it != waiters_.end() && it->second == waiter) waiters_.erase(it);
  }
  waiter->Close();
}

bool ResponseWaiters::Receive(const Context& ctx, const binary::Node& node) {
  auto it_id = node.Attrs.find("id");
  if (it_id == node.Attrs.end()) return false;
  const auto* id = std::get_if<std::string>(&it_id->second);
  if (id == nullptr) return false;
  ResponseWaiter waiter;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = waiters_.find(*id);
    if (it == waiters_.end()) return false;
    waiter = it->second;
    waiters_.erase(it);
  }
  // A waiter that already went away closed its slot; the answer is dropped.
  (void)waiter->Send(ctx, node);
  return true;
}

void ResponseWaiters::Clear(const binary::Node& marker) {
  std::map<std::string, ResponseWaiter> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    old.swap(waiters_);
  }
  for (auto& [id, waiter] : old) {
    if (!waiter->TrySend(marker)) waiter->Close();
  }
}

size_t ResponseWaiters::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiters_.size();
}

const binary::Node& XMLStreamEndNode() {
  static const binary::Node node{"xmlstreamend", {}, {}};
  return node;
}

bool IsDisconnectNode(const binary::Node& node) { return node.Tag == "xmlstreamend" || node.Tag == "stream:error"; }

bool IsAuthErrorDisconnect(const binary::Node& node) {
  if (node.Tag != "stream:error") return false;
  auto ag = node.AttrGetter();
  if (ag.OptionalString("code") == "401") return true;
  if (const binary::Node* conflict = node.FindChildByTag({"conflict"})) {
    auto type = conflict->AttrGetter().OptionalString("type");
    return type == "replaced" || type == "device_removed";
  }
  return false;
}

}  // namespace kestrel::core
