// JSON form of a node: {"Tag": ..., "Attrs": {...}, "Content": [...] or "base64"}.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/core/binary/node.h"

namespace kestrel::binary {

// Attribute numbers become 64-bit integers; texts that parse as an address on
// "s.whatsapp.net", or whose server is "newsletter", "g.us" or "broadcast",
// become JIDs. Content is a list of nodes or base64 bytes.
Result<Node> NodeFromJSON(std::string_view json);

// The inverse form. Text content is written as the base64 of its bytes, the
// only non-list content the JSON form can carry.
std::string NodeToJSON(const Node& node);

}  // namespace kestrel::binary
