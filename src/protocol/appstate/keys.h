// The five keys one app-state sync key expands to. They print redacted.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/format.h"

namespace kestrel::appstate {

using crypto::Key32;

struct ExpandedAppStateKeys {
  Key32 Index{};
  Key32 ValueEncryption{};
  Key32 ValueMAC{};
  Key32 SnapshotMAC{};
  Key32 PatchMAC{};
};

// HKDF-SHA256 of the key data, info "WhatsApp Mutation Keys", split in order.
// Key data of any length other than 32 bytes is refused.
Result<ExpandedAppStateKeys> ExpandAppStateKeys(ByteView key_data);

void FormatTo(std::string& out, const ExpandedAppStateKeys& v, const FormatSpec& spec);

}  // namespace kestrel::appstate
