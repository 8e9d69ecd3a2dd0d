// The encrypted-file layout: AES-256-CBC of the PKCS#7-padded plaintext,
// then the first 10 bytes of HMAC-SHA256(MAC key, IV || ciphertext).
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/media/media_keys.h"
#include "protocol/media/stream_crypto.h"

namespace kestrel::media {

// Ciphertext followed by the 10-byte MAC.
Result<Bytes> EncryptMedia(ByteView plaintext, const MediaKeys& keys);

// Checks the MAC of ciphertext against mac, then decrypts and unpads.
// The errors: kErrInvalidMediaHMAC, or "failed to decrypt file: %w".
Result<Bytes> DecryptMedia(ByteView ciphertext, ByteView mac, const MediaKeys& keys);

// The streaming sidecar of an encrypted video: one 10-byte HMAC per 64 KiB
// chunk of ciphertext||MAC, each over the 16 bytes before the chunk (the IV
// for the first) followed by the chunk.
Result<Bytes> StreamingSidecar(ByteView encrypted, const MediaKeys& keys);

// The number of padding bytes the last decrypted block asks to remove.
// "padding is greater then the length: %d / %d" when it exceeds length.
Result<size_t> PaddingLength(uint8_t last_byte, uint64_t length);

}  // namespace kestrel::media
