// The picture size of a WebP file from its first chunk header, and whether it is animated.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace kestrel::session {

// How many leading bytes webp_info needs at most.
inline constexpr size_t kWebpHeaderLength = 30;

struct WebpInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  bool animated = false;
  bool ok = false;
};

WebpInfo webp_info(ByteView head);

}  // namespace kestrel::session
