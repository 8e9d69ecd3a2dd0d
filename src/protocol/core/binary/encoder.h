// Writes nodes in the binary form: one flag byte, then the node.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"

namespace kestrel::binary {

// The frame payload of a node: flag byte 0 (uncompressed) and the encoded node.
// Fails only on values the format cannot hold (a list of more than 65535
// entries, a binary longer than 2147483646 bytes).
Result<Bytes> Marshal(const Node& node);

}  // namespace kestrel::binary
