/*
 * Derives a file's IV, cipher key and MAC key from its media key, tied to the media type by the
 * info text, and prints them only as a redaction.
 */
#include "protocol/media/media_keys.h"

#include <algorithm>

#include "base/crypto.h"

namespace kestrel::media {

void FormatTo(std::string& out, const MediaKeys&, const FormatSpec& spec) { kestrel::FormatTo(out, Redacted{}, spec); }

Result<MediaKeys> ExpandMediaKey(ByteView media_key, const MediaType& type) {
  auto expanded = crypto::HkdfSha256(media_key, {}, AsBytes(type.Info), 112);
  if (!expanded) return Fail(expanded.error());
  MediaKeys keys;
  // Offsets 0-15, 16-47 and 48-79; bytes 80-111 are dropped.
  std::copy_n(expanded->begin(), 16, keys.IV.begin());
  std::copy_n(expanded->begin() + 16, 32, keys.CipherKey.begin());
  std::copy_n(expanded->begin() + 48, 32, keys.MACKey.begin());
  return keys;
}

}  // namespace kestrel::media
