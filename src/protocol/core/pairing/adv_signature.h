// Verification and countersigning of the device identity that the phone
// issues at pairing (XEdDSA through the Signal library's curve functions).
#pragma once

#include <array>

#include "base/bytes.h"
#include "base/error.h"
#include "store/key_pair.h"
#include "waAdv/WAAdv.pb.h"

namespace kestrel::pairing {

inline constexpr std::array<uint8_t, 2> kAdvAccountSignaturePrefix = {0x06, 0x00};
inline constexpr std::array<uint8_t, 2> kAdvDeviceSignaturePrefix = {0x06, 0x01};
inline constexpr std::array<uint8_t, 2> kAdvHostedAccountSignaturePrefix = {0x06, 0x05};

// HMAC-SHA256 keyed with the ADV secret over (0x06 0x05 for hosted) ‖ details.
Result<store::Key32> ComputeAdvHMAC(ByteView adv_secret, ByteView details, bool hosted);
// The same HMAC compared in constant time with the received one.
bool CheckAdvHMAC(ByteView adv_secret, const WAAdv::ADVSignedDeviceIdentityHMAC& container);

// The phone's signature over prefix ‖ details ‖ this device's identity public key.
bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& device_identity, const store::KeyPair& identity_key,
                            bool hosted);
// This device's signature over 0x06 0x01 ‖ details ‖ identity public key ‖ account signature key.
Result<store::Signature64> generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& device_identity,
                                                   const store::KeyPair& identity_key);

// XEdDSA by a 32-byte Curve25519 private key.
Result<store::Signature64> XEdDSASign(ByteView priv, ByteView message);

}  // namespace kestrel::pairing
