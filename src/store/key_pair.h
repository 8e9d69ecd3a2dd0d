// Curve25519 key pairs and prekeys, with XEdDSA signatures made through the
// Signal library's curve functions. Keys are kept as 32 raw bytes; the
// library's 33-byte form (0x05 prefix) stays inside this file's functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"

namespace kestrel::store {

using Key32 = std::array<uint8_t, 32>;
using Signature64 = std::array<uint8_t, 64>;

struct PreKey;

struct KeyPair {
  Key32 Pub{};
  Key32 Priv{};

  // XEdDSA signature by this key over 0x05 followed by the prekey's public key.
  Result<Signature64> Sign(const PreKey& prekey) const;
  // A fresh key pair with the given id, signed by this (identity) key pair.
  Result<PreKey> CreateSignedPreKey(uint32_t key_id) const;

  friend bool operator==(const KeyPair&, const KeyPair&) = default;
  static constexpr std::string_view kTypeName = "keys.KeyPair";
};

struct PreKey {
  store::KeyPair KeyPair;
  uint32_t KeyID = 0;
  std::optional<Signature64> Signature;

  friend bool operator==(const PreKey&, const PreKey&) = default;
  static constexpr std::string_view kTypeName = "keys.PreKey";
};

// 32 random bytes, clamped, with the public key derived from them. A failing
// random source ends the process: no key may come from a broken source.
KeyPair NewKeyPair();
// The public key of a stored private key (used as it is, not clamped again).
Result<KeyPair> NewKeyPairFromPrivateKey(ByteView priv);
// A new one-time prekey with the given id.
PreKey NewPreKey(uint32_t key_id);

// True when sig is a valid XEdDSA signature of message by the 32-byte public key.
Result<bool> VerifySignature(ByteView pub, ByteView message, ByteView sig);

// Key material never reaches a log line.
void FormatTo(std::string& out, const KeyPair& kp, const FormatSpec& spec);
void FormatTo(std::string& out, const PreKey& pk, const FormatSpec& spec);

}  // namespace kestrel::store
