// Prekeys on the wire: the nodes of an upload and the parsing of the bundles
// that the server hands out for other devices.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/e2e/signal_handles.h"
#include "store/device.h"
#include "store/key_pair.h"

namespace kestrel::e2e {

// Curve25519 key type byte of the upload's `type` child.
inline constexpr uint8_t kPreKeyUploadKeyType = 0x05;

// A remote device's prekey bundle, in the 32-byte key form.
struct PreKeyBundle {
  uint32_t RegistrationID = 0;
  uint32_t DeviceID = 0;
  std::optional<uint32_t> PreKeyID;
  std::optional<store::Key32> PreKeyPub;
  uint32_t SignedPreKeyID = 0;
  store::Key32 SignedPreKeyPub{};
  store::Signature64 SignedPreKeySignature{};
  store::Key32 IdentityKey{};

  friend bool operator==(const PreKeyBundle&, const PreKeyBundle&) = default;
  static constexpr std::string_view kTypeName = "e2e.PreKeyBundle";
};

// The library's bundle object for session building.
Result<SignalPtr<session_pre_key_bundle>> ToSignalBundle(const PreKeyBundle& bundle);

// `key` (or `skey` with a `signature` when the prekey is signed) with `id` (low
// 24 bits, big-endian) and `value`.
binary::Node preKeyToNode(const store::PreKey& key);
// The five children of an upload: registration, type, identity, list, skey.
binary::Nodes preKeyUploadContent(const store::Device& device, const std::vector<store::PreKey>& keys);

// A `key` or `skey` node back into a prekey (without private key).
Result<store::PreKey> nodeToPreKey(const binary::Node& node);
// A `user` node of a fetch answer, or a whole retry receipt.
Result<PreKeyBundle> nodeToPreKeyBundle(uint32_t device_id, const binary::Node& node);

}  // namespace kestrel::e2e
