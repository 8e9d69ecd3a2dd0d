// Key expansion of a media key, shared by download and upload.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"
#include "protocol/media/media_type.h"

namespace kestrel::media {

inline constexpr size_t kMediaKeyLength = 32;
inline constexpr size_t kMACLength = 10;
inline constexpr size_t kBlockSize = 16;

struct MediaKeys {
  static constexpr std::string_view kTypeName = "media.MediaKeys";
  std::array<uint8_t, 16> IV{};
  std::array<uint8_t, 32> CipherKey{};
  std::array<uint8_t, 32> MACKey{};
};
// Keys never reach a log line.
void FormatTo(std::string& out, const MediaKeys& keys, const FormatSpec& spec);

// HKDF-SHA256 of the media key with the type's info text and no salt, 112
// bytes: IV, cipher key and MAC key in that order (the last 32 are unused).
Result<MediaKeys> ExpandMediaKey(ByteView media_key, const MediaType& type);

}  // namespace kestrel::media
