// Reads the client's ClientPayload by field number and checks every field the
// login and registration payloads must carry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace kestrel::sim {

struct PayloadReport {
  enum class Kind { kUnreadable, kRegistration, kLogin };
  Kind kind = Kind::kUnreadable;
  // Login
  uint64_t username = 0;
  uint32_t device = 0;
  // Registration
  uint32_t registration_id = 0;
  uint32_t signed_prekey_id = 0;
  Bytes identity_key;
  Bytes signed_prekey;
  std::string device_os;
  // The field numbers set in deviceProps.historySyncConfig, in wire order.
  std::vector<uint32_t> history_sync_fields;
  // Every field that was missing or wrong, in words.
  std::vector<std::string> problems;
};

PayloadReport CheckClientPayload(ByteView payload);

}  // namespace kestrel::sim
