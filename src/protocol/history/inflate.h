// zlib inflation with a ceiling on the output, so that a small blob cannot
// expand into an unbounded allocation.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel::history {

// Fails with "failed to prepare to decompress: %w" or "failed to decompress: %w";
// output beyond max_size is kErrHistoryTooLarge (wrapped in the second).
Result<Bytes> InflateBounded(ByteView data, size_t max_size);

}  // namespace kestrel::history
