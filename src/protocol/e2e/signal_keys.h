// Conversion between the 32-byte Curve25519 keys that the store and the wire
// keep and the Signal library's key objects, whose serialized public form is
// 33 bytes with the 0x05 type prefix.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/e2e/signal_handles.h"
#include "store/key_pair.h"

extern "C" {
#include <curve.h>
}

namespace kestrel::e2e {

inline constexpr uint8_t kDjbKeyType = 0x05;

// 0x05 followed by the key.
Bytes AddKeyPrefix(const store::Key32& key);
// The key of a 33-byte serialized public key; fails on any other length or type byte.
Result<store::Key32> StripKeyPrefix(ByteView serialized);

Result<SignalPtr<ec_public_key>> DecodePublicKey(ByteView pub32);
Result<SignalPtr<ec_private_key>> DecodePrivateKey(ByteView priv32);
Result<SignalPtr<ec_key_pair>> DecodeKeyPair(const store::KeyPair& kp);
Result<store::Key32> PublicKeyBytes(const ec_public_key* key);
Result<store::Key32> PrivateKeyBytes(const ec_private_key* key);

// XEdDSA ("curve") signature by a Curve25519 private key.
Result<store::Signature64> CurveSign(ByteView priv32, ByteView message);
// False for a wrong signature and for malformed keys or signatures.
bool CurveVerify(ByteView pub32, ByteView message, ByteView signature);

}  // namespace kestrel::e2e
