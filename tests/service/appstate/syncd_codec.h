// The service's own app-state encoder: key expansion, the LTHash, the four
// MACs and the value encryption, written against OpenSSL directly and apart
// from the client's code, so that a fault shared by both sides cannot hide.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace kestrel::sim {

struct SyncdKeys {
  Bytes index, value_encryption, value_mac, snapshot_mac, patch_mac;
};

SyncdKeys ExpandSyncdKeys(ByteView key_data);

// A 128-byte sum of HKDF expansions, as 64 little-endian 16-bit words.
class SimLTHash {
 public:
  void Add(ByteView item) { Apply(item, +1); }
  void Subtract(ByteView item) { Apply(item, -1); }
  const std::array<uint8_t, 128>& bytes() const { return sum_; }

 private:
  void Apply(ByteView item, int sign);
  std::array<uint8_t, 128> sum_{};
};

// The record's value blob (IV + ciphertext + value MAC) for the plain action data.
Bytes SealSyncdValue(const SyncdKeys& keys, ByteView key_id, bool remove, ByteView action_data, ByteView iv);
Bytes SyncdIndexMAC(const SyncdKeys& keys, std::string_view index_json);
Bytes SyncdSnapshotMAC(const SyncdKeys& keys, ByteView lthash, uint64_t version, std::string_view name);
Bytes SyncdPatchMAC(const SyncdKeys& keys, ByteView snapshot_mac, const std::vector<Bytes>& value_macs,
                    uint64_t version, std::string_view name);
Bytes Gzip(ByteView data);

}  // namespace kestrel::sim
