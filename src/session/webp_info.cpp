/*
 * Reads a WebP image's size, and for the extended format its animation flag, from the header
 * alone. The first chunk's tag selects the layout, and ok is set only when the signatures match.
 */
#include "session/webp_info.h"

#include <cstring>

namespace kestrel::session {
namespace {

// These little-endian readers check no bounds; the length test in webp_info has to cover byte 29,
// the last one read.
uint32_t Le16(ByteView b, size_t at) { return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8); }
uint32_t Le24(ByteView b, size_t at) { return Le16(b, at) | (uint32_t{b[at + 2]} << 16); }
uint32_t Le32(ByteView b, size_t at) { return Le24(b, at) | (uint32_t{b[at + 3]} << 24); }
bool Tag(ByteView b, size_t at, const char* tag) { return std::memcmp(b.data() + at, tag, 4) == 0; }

}  // namespace

WebpInfo webp_info(ByteView b) {
  WebpInfo info;
  if (b.size() < kWebpHeaderLength || !Tag(b, 0, "RIFF") || !Tag(b, 8, "WEBP")) return info;
  if (Tag(b, 12, "VP8 ")) {
    if (b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A) return info;
    info.width = Le16(b, 26) & 0x3FFF;
    info.height = Le16(b, 28) & 0x3FFF;
  } else if (Tag(b, 12, "VP8L")) {
    if (b[20] != 0x2F) return info;
    const uint32_t bits = Le32(b, 21);
    // Width and height are packed as 14 bits each, stored minus one: 99 means 100 pixels.
    info.width = (bits & 0x3FFF) + 1;
    info.height = ((bits >> 14) & 0x3FFF) + 1;
  } else if (Tag(b, 12, "VP8X")) {
    info.width = Le24(b, 24) + 1;
    info.height = Le24(b, 27) + 1;
    info.animated = (b[20] & 0x02) != 0;
  } else {
    return info;
  }
  info.ok = true;
  return info;
}

}  // namespace kestrel::session
