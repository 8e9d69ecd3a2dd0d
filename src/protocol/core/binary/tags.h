// Tag bytes of the binary node format (first byte of every value).
#pragma once

#include <cstdint>

namespace kestrel::binary {

inline constexpr uint8_t kListEmpty = 0;
inline constexpr uint8_t kInteropJID = 245;
inline constexpr uint8_t kFBJID = 246;
inline constexpr uint8_t kADJID = 247;
inline constexpr uint8_t kList8 = 248;
inline constexpr uint8_t kList16 = 249;
inline constexpr uint8_t kJIDPair = 250;
inline constexpr uint8_t kHex8 = 251;
inline constexpr uint8_t kBinary8 = 252;
inline constexpr uint8_t kBinary20 = 253;
inline constexpr uint8_t kBinary32 = 254;
inline constexpr uint8_t kNibble8 = 255;

}  // namespace kestrel::binary
