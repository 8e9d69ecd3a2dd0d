// Receipt stanzas the service pushes to the companion: delivered, read and
// played receipts of contacts (one ID or a list), receipts from the own
// other devices, and the grouped receipts of a group with one `user` per
// member.
#pragma once

#include <string>
#include <vector>

#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"

namespace kestrel::sim {

struct ReceiptSpec {
  types::JID from;               // a contact's device, the own other device, or a group
  std::vector<std::string> ids;  // the first is `id`, the rest go into a `list`
  std::string type;              // empty: delivered
  int64_t t = 0;                 // Unix seconds; 0: now
  types::JID participant;        // in groups: who read it
  types::JID recipient;          // from the own other devices: the chat
};

binary::Node ReceiptStanza(const ReceiptSpec& spec);

struct GroupedUser {
  types::JID jid;
  std::string type;  // "delivery", "read", ...
  int64_t t = 0;
};

// A group receipt without participant: one `participants` node for the message.
binary::Node GroupedReceiptStanza(const types::JID& group, const std::string& stanza_id, const std::string& message_id,
                                  const std::vector<GroupedUser>& users, const std::string& type = "");

}  // namespace kestrel::sim
