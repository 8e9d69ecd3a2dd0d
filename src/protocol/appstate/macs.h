// The MACs that bind app-state mutations, snapshots and patches to their keys.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/appstate/keys.h"
#include "protocol/appstate/lthash.h"

namespace kestrel::appstate {

inline constexpr size_t kValueMACSize = 32;
inline constexpr size_t kIndexMACSize = 32;
inline constexpr size_t kIVSize = 16;

// operation: 0 for SET, 1 for REMOVE. content is IV followed by ciphertext.
Result<Key32> ContentMAC(int operation, ByteView content, ByteView key_id, const Key32& value_mac_key);
Result<Key32> IndexMAC(ByteView index, const Key32& index_key);
Result<Key32> SnapshotMAC(const LTHashValue& hash, uint64_t version, std::string_view name, const Key32& key);
// value_macs: the value MAC of every mutation of the patch, in order.
Result<Key32> PatchMAC(ByteView snapshot_mac, const std::vector<ByteView>& value_macs, uint64_t version,
                       std::string_view name, const Key32& key);

// Constant-time comparison; unequal lengths are unequal.
bool MACEqual(ByteView a, ByteView b);

}  // namespace kestrel::appstate
