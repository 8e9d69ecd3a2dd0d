#include "protocol/appstate/lthash.h"

#include "base/crypto.h"

namespace kestrel::appstate {

using namespace crypto;
namespace {

Status Apply(LTHashValue& hash, ByteView item, bool subtract) {
  auto expanded = HkdfSha256(item, {}, AsBytes("WhatsApp Patch Integrity"), hash.size());
  if (!expanded) return Fail(expanded.error());
  for (size_t i = 0; i < hash.size(); i += 2) {
    const uint16_t a = static_cast<uint16_t>(hash[i] | (hash[i + 1] << 8));
    const uint16_t b = static_cast<uint16_t>((*expanded)[i] | ((*expanded)[i + 1] << 8));
    const uint16_t r = subtract ? static_cast<uint16_t>(a - b) : static_cast<uint16_t>(a + b);
    hash[i] = static_cast<uint8_t>(r);
    hash[i + 1] = static_cast<uint8_t>(r >> 8);
  }
  return Ok();
}

}  // namespace

Status LTHashSubtractThenAdd(LTHashValue& hash, const std::vector<Bytes>& subtract, const std::vector<Bytes>& add) {
  for (const auto& item : subtract) {
    if (auto st = Apply(hash, item, true); !st) return st;
  }
  for (const auto& item : add) {
    if (auto st = Apply(hash, item, false); !st) return st;
  }
  return Ok();
}

}  // namespace kestrel::appstate
