// Thin wrappers of the OpenSSL 3 primitives the protocol needs. Every failure,
// including a wrong key or IV size, is an Error; nothing here aborts.
// AES keys are 32 bytes (AES-256).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"

namespace kestrel::crypto {

using Key32 = std::array<uint8_t, 32>;

// AES-GCM tag mismatch (also a ciphertext shorter than the tag).
extern const Error kErrMessageAuthFailed;  // "cipher: message authentication failed"

struct X25519KeyPair {
  static constexpr std::string_view kTypeName = "crypto.X25519KeyPair";
  Key32 priv;
  Key32 pub;
};
// The private half prints as "[redacted]".
void FormatTo(std::string& out, const X25519KeyPair& kp, const FormatSpec& spec);

Result<X25519KeyPair> GenerateX25519();
Result<Key32> X25519PublicFromPrivate(ByteView priv);
// Rejects inputs that are not 32 bytes and an all-zero shared secret (a low-order peer key).
Result<Key32> X25519Agree(ByteView priv, ByteView peer_pub);

// HKDF (RFC 5869) with SHA-256.
Result<Key32> HkdfExtractSha256(ByteView salt, ByteView ikm);
Result<Bytes> HkdfExpandSha256(ByteView prk, ByteView info, size_t length);
Result<Bytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t length);

Result<Key32> HmacSha256(ByteView key, ByteView data);
Result<std::array<uint8_t, 64>> HmacSha512(ByteView key, ByteView data);
Result<Key32> Sha256(ByteView data);
Result<std::array<uint8_t, 16>> Md5(ByteView data);

// AES-256-GCM with a 12-byte IV; the result is the ciphertext followed by the 16-byte tag.
Result<Bytes> AesGcmSeal(ByteView key, ByteView iv, ByteView plaintext, ByteView aad);
Result<Bytes> AesGcmOpen(ByteView key, ByteView iv, ByteView ciphertext_and_tag, ByteView aad);

// AES-256-CBC with a 16-byte IV and PKCS#7 padding.
Result<Bytes> AesCbcEncrypt(ByteView key, ByteView iv, ByteView plaintext);
Result<Bytes> AesCbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext);

// AES-256-CTR with a 16-byte initial counter block; encrypts and decrypts alike.
Result<Bytes> AesCtr(ByteView key, ByteView iv, ByteView data);

Result<Bytes> Pbkdf2Sha256(ByteView password, ByteView salt, int iterations, size_t length);

// From the operating system's secure source (RAND_bytes).
Result<Bytes> RandomBytes(size_t n);
Status FillRandom(std::span<uint8_t> out);

}  // namespace kestrel::crypto
