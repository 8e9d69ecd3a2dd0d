// The read receipts the service received from the client, as the service's
// contacts learn them: type, the read ids (the receipt's id, then those of its
// list), participant and time, each with the rules it broke.
#pragma once

#include <string>
#include <vector>

#include "tests/service/node/transcript.h"

namespace kestrel::sim {

struct SimReadReceipt {
  std::string type;  // "read" or "read-self"
  std::string to;
  std::string participant;  // empty when absent
  std::string t;            // as sent
  std::vector<std::string> ids;
  size_t list_items = 0;
  // Every field that differs from the service's rules: attributes beyond id,
  // type, to, t and participant; a participant where the chat is a user (or
  // none in a group); a time that is not the Unix seconds of about now; and
  // any content but one "list" of "item"s with only an "id".
  std::vector<std::string> problems;
};

// The client's "receipt" nodes of type "read" or "read-self", in order.
std::vector<SimReadReceipt> ReadReceiptsFrom(const Transcript& transcript);

// "type|to|participant|t|id,id,...|items" for one receipt.
std::string FormatReadReceipt(const SimReadReceipt& receipt);

}  // namespace kestrel::sim
