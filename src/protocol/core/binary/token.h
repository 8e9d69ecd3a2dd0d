// Token dictionaries of the binary node format: one single-byte list and
// four double-byte lists, with reverse maps built once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kestrel::binary {

inline constexpr uint8_t kDictionary0 = 236;
inline constexpr uint8_t kDictionary1 = 237;
inline constexpr uint8_t kDictionary2 = 238;
inline constexpr uint8_t kDictionary3 = 239;
inline constexpr size_t kSingleByteTokenCount = 236;
inline constexpr size_t kDoubleByteDictionaryCount = 4;
inline constexpr size_t kDoubleByteTokenCount = 256;

// Text of a single-byte token (index 0 is the empty entry); nothing when out of range.
std::optional<std::string_view> GetSingleToken(uint8_t index);
// Text of a double-byte token, or an error naming the bad dictionary or index.
Result<std::string_view> GetDoubleToken(int dictionary, int index);
// Reverse lookups; the empty entry is never found.
std::optional<uint8_t> IndexOfSingleToken(std::string_view text);
std::optional<std::pair<uint8_t, uint8_t>> IndexOfDoubleToken(std::string_view text);

}  // namespace kestrel::binary
