// The service's own cryptography, straight on OpenSSL and the Signal
// library's curve functions, so that it shares no code with the client's
// handshake.
#pragma once

#include <array>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel::sim {

using Key32 = std::array<uint8_t, 32>;

struct CurveKeyPair {
  Key32 priv{};
  Key32 pub{};
};

Result<CurveKeyPair> NewCurveKeyPair();
Result<Key32> CurveAgree(const Key32& priv, ByteView pub);
Key32 Sha256Of(ByteView data);
std::array<uint8_t, 16> Md5Of(ByteView data);
// HKDF-SHA256 (no info) into two 32-byte halves.
Result<std::pair<Key32, Key32>> Hkdf2(ByteView salt, ByteView ikm);
Result<Bytes> GcmSeal(const Key32& key, uint32_t counter, ByteView plaintext, ByteView aad);
Result<Bytes> GcmOpen(const Key32& key, uint32_t counter, ByteView ciphertext, ByteView aad);
Bytes RandomBytes(size_t n);

// XEdDSA through the Signal library.
Result<std::array<uint8_t, 64>> CurveSign(const Key32& priv, ByteView message);
bool CurveVerify(ByteView pub32, ByteView message, ByteView signature);

}  // namespace kestrel::sim
