/*
 * Builds receipt nodes as the service would send them, without sending them. One function makes a
 * plain receipt for one or more message ids, the other a group receipt with one child per user.
 * Both leave out optional attributes that are empty and share the helper that turns a zero time
 * into the current one.
 */
#include "tests/service/phone/sim_receipts.h"

#include <chrono>

namespace kestrel::sim {

namespace {

using binary::Node;

std::string Seconds(int64_t t) {
  // The clock is read when the node is built, so a stanza kept for later carries the time of
  // building.
  if (t == 0) {
    t = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  return std::to_string(t);
}

}  // namespace

Node ReceiptStanza(const ReceiptSpec& spec) {
  binary::AttrMap attrs;
  attrs["from"] = spec.from;
  // Without ids the attribute is missing altogether and no list is written.
  if (!spec.ids.empty()) attrs["id"] = spec.ids.front();
  attrs["t"] = Seconds(spec.t);
  if (!spec.type.empty()) attrs["type"] = spec.type;
  if (!spec.participant.IsEmpty()) attrs["participant"] = spec.participant;
  if (!spec.recipient.IsEmpty()) attrs["recipient"] = spec.recipient;
  binary::Nodes content;
  if (spec.ids.size() > 1) {
    binary::Nodes items;
    // Starts at 1 because the first id is already the attribute: A, B, C gives id A and a list
    // with B and C.
    for (size_t i = 1; i < spec.ids.size(); i++) {
      binary::AttrMap a;
      a["id"] = spec.ids[i];
      items.push_back(Node{"item", std::move(a), {}});
    }
    content.push_back(Node{"list", {}, std::move(items)});
  }
  if (content.empty()) return Node{"receipt", std::move(attrs), {}};
  return Node{"receipt", std::move(attrs), std::move(content)};
}

Node GroupedReceiptStanza(const types::JID& group, const std::string& stanza_id, const std::string& message_id,
                          const std::vector<GroupedUser>& users, const std::string& type) {
  binary::AttrMap attrs;
  attrs["from"] = group;
  attrs["id"] = stanza_id;
  // The receipt itself is stamped now, whatever times the users below carry.
  attrs["t"] = Seconds(0);
  if (!type.empty()) attrs["type"] = type;
  binary::Nodes children;
  for (const auto& u : users) {
    binary::AttrMap a;
    a["jid"] = u.jid;
    if (!u.type.empty()) a["type"] = u.type;
    a["t"] = Seconds(u.t);
    children.push_back(Node{"user", std::move(a), {}});
  }
  binary::AttrMap p;
  p["key"] = message_id;
  return Node{"receipt", std::move(attrs), binary::Nodes{Node{"participants", std::move(p), std::move(children)}}};
}

}  // namespace kestrel::sim
