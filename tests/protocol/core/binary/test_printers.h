// Readable failure output for codec values.
#pragma once

#include <ostream>

#include "protocol/core/binary/node.h"

namespace kestrel::types {
inline void PrintTo(const JID& j, std::ostream* os) { *os << j.String(); }
}  // namespace kestrel::types

namespace kestrel::binary {
inline void PrintTo(const Node& n, std::ostream* os) { *os << n.String(); }
}  // namespace kestrel::binary
