// The service's own reading of stored media: key expansion, MAC check and
// AES-CBC decryption written against OpenSSL directly, apart from the
// client's code, so that a fault shared by both sides cannot hide.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel::sim {

// The plaintext of ciphertext||MAC under the media key and HKDF info text.
Result<Bytes> OpenStoredMedia(ByteView stored, ByteView media_key, std::string_view info);
// The stored form of plaintext (for fixtures that need a blob of their own).
Result<Bytes> SealMedia(ByteView plaintext, ByteView media_key, std::string_view info);
Bytes BlobSha256(ByteView data);

}  // namespace kestrel::sim
