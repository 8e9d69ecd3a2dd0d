#include "protocol/appstate/keys.h"

#include <algorithm>

#include "base/crypto.h"
#include "protocol/appstate/errors.h"

namespace kestrel::appstate {

using namespace crypto;

Result<ExpandedAppStateKeys> ExpandAppStateKeys(ByteView key_data) {
  if (key_data.size() != 32) return Fail(Errorf("%w (got %d)", kErrBadKeySize, key_data.size()));
  auto okm = HkdfSha256(key_data, {}, AsBytes("WhatsApp Mutation Keys"), 160);
  if (!okm) return Fail(okm.error());
  ExpandedAppStateKeys keys;
  Key32* parts[] = {&keys.Index, &keys.ValueEncryption, &keys.ValueMAC, &keys.SnapshotMAC, &keys.PatchMAC};
  for (size_t i = 0; i < 5; i++) std::copy_n(okm->begin() + 32 * i, 32, parts[i]->begin());
  return keys;
}

void FormatTo(std::string& out, const ExpandedAppStateKeys&, const FormatSpec& spec) {
  FormatTo(out, Redacted{}, spec);
}

}  // namespace kestrel::appstate
