// The running 128-byte hash over all live value MACs of a collection: each
// item is expanded by HKDF and added or subtracted as 64 little-endian
// 16-bit words, wrapping.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel::appstate {

using LTHashValue = std::array<uint8_t, 128>;

// Subtractions first, then additions.
Status LTHashSubtractThenAdd(LTHashValue& hash, const std::vector<Bytes>& subtract, const std::vector<Bytes>& add);

}  // namespace kestrel::appstate
