#include "tests/service/node/ack_ledger.h"

#include "tests/service/node/node_match.h"

namespace kestrel::sim {

bool AckLedger::NeedsAck(const binary::Node& pushed) {
  return pushed.Tag == "message" || pushed.Tag == "receipt" || pushed.Tag == "notification" || pushed.Tag == "call";
}

void AckLedger::Pushed(const binary::Node& node) {
  if (!NeedsAck(node)) return;
  std::lock_guard<std::mutex> g(mu_);
  entries_.push_back(Entry{node.Tag, AttrText(node, "id"), false, ""});
  cv_.notify_all();
}

bool AckLedger::Acked(const binary::Node& ack) {
  std::string cls = AttrText(ack, "class");
  std::string id = AttrText(ack, "id");
  std::lock_guard<std::mutex> g(mu_);
  for (auto& e : entries_) {
    if (!e.acked && e.tag == cls && e.id == id) {
      e.acked = true;
      e.ack_error = AttrText(ack, "error");
      cv_.notify_all();
      return true;
    }
  }
  ++stray_;
  return false;
}

std::vector<AckLedger::Entry> AckLedger::Entries() const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_;
}

std::vector<AckLedger::Entry> AckLedger::Unacked() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Entry> out;
  for (const auto& e : entries_) {
    if (!e.acked) out.push_back(e);
  }
  return out;
}

bool AckLedger::WaitAllAcked(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    for (const auto& e : entries_) {
      if (!e.acked) return false;
    }
    return true;
  });
}

size_t AckLedger::StrayAcks() const {
  std::lock_guard<std::mutex> g(mu_);
  return stray_;
}

}  // namespace kestrel::sim
