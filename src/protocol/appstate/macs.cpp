#include "protocol/appstate/macs.h"

#include <openssl/crypto.h>

#include "base/crypto.h"

namespace kestrel::appstate {

using namespace crypto;
namespace {

void PutBigEndian64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void Append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

}  // namespace

Result<Key32> ContentMAC(int operation, ByteView content, ByteView key_id, const Key32& value_mac_key) {
  Bytes data;
  data.reserve(1 + key_id.size() + content.size() + 8);
  data.push_back(static_cast<uint8_t>(operation + 1));
  Append(data, key_id);
  Append(data, content);
  PutBigEndian64(data, key_id.size() + 1);
  auto mac = HmacSha512(value_mac_key, data);
  if (!mac) return Fail(mac.error());
  Key32 out;
  std::copy_n(mac->begin(), out.size(), out.begin());
  return out;
}

Result<Key32> IndexMAC(ByteView index, const Key32& index_key) { return HmacSha256(index_key, index); }

Result<Key32> SnapshotMAC(const LTHashValue& hash, uint64_t version, std::string_view name, const Key32& key) {
  Bytes data;
  Append(data, hash);
  PutBigEndian64(data, version);
  Append(data, AsBytes(name));
  return HmacSha256(key, data);
}

Result<Key32> PatchMAC(ByteView snapshot_mac, const std::vector<ByteView>& value_macs, uint64_t version,
                       std::string_view name, const Key32& key) {
  Bytes data;
  Append(data, snapshot_mac);
  for (const auto& m : value_macs) Append(data, m);
  PutBigEndian64(data, version);
  Append(data, AsBytes(name));
  return HmacSha256(key, data);
}

bool MACEqual(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace kestrel::appstate
