// Wall-clock instants and spans used by the core records.
#pragma once

#include <chrono>

namespace kestrel::types {

// The zero value (the epoch) means "unknown" or "absent".
using Timestamp = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

}  // namespace kestrel::types
