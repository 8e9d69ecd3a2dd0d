// Byte buffers and views used across the project.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Neither AsBytes nor AsText copies: the result points into the argument's storage and must not
// outlive it. ToBytes and ToString make owned copies.
inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(ByteView b) { return std::string(AsText(b)); }

// Adds up the sizes first, so the buffer is allocated at most once; no parts give an empty result.
inline Bytes Concat(std::initializer_list<ByteView> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  Bytes out;
  out.reserve(n);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace kestrel
