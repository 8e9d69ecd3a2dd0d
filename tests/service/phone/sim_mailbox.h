// The service's offline queue for one companion device: what it pushed and
// the client has not yet settled (acknowledged, or confirmed with a delivery
// receipt) is pushed again, as the service does after the next login. Beside
// it, the checks of the client's acks and receipts, attribute by attribute.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "protocol/core/binary/node.h"
#include "tests/service/node/node_router.h"

namespace kestrel::sim {

class SimMailbox {
 public:
  explicit SimMailbox(NodeRouter& router) : router_(router) {}

  // Pushes the stanza and keeps it until the client settles it.
  Status Deliver(const binary::Node& stanza);
  // Kept stanzas the client has not settled, in delivery order.
  std::vector<binary::Node> Pending() const;
  // Pushes every pending stanza again; the number pushed.
  Result<size_t> RedeliverPending();
  // From the second login on, redelivers what is pending once the client is
  // logged in (seen at its passive IQ). The router must outlive tasks.
  static void RedeliverAtLogin(std::shared_ptr<SimMailbox> mailbox, TaskGroup& tasks);

 private:
  bool Settled(const binary::Node& stanza) const;

  NodeRouter& router_;
  mutable std::mutex mu_;
  std::vector<binary::Node> kept_;
};

// The problems of the client's ack for a stanza; empty when it is exact:
// class, id, to = the stanza's from, participant and recipient as sent, no
// type for a message, and error = code (absent for 0).
std::vector<std::string> CheckAck(const binary::Node& ack, const binary::Node& stanza, int code);
// The same for a delivery receipt: id, to, participant and recipient, and
// type (absent when empty).
std::vector<std::string> CheckDeliveryReceipt(const binary::Node& receipt, const binary::Node& stanza,
                                              const std::string& type);

// The client's nodes with this tag whose id is the stanza's.
std::vector<binary::Node> ClientNodesFor(NodeRouter& router, const std::string& tag, const binary::Node& stanza);

}  // namespace kestrel::sim
