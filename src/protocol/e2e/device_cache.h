// The cached device lists of users, with the participant-list hash of each,
// kept current by device notifications and filled by device queries.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/core/types/jid.h"

namespace kestrel::e2e {

// A device list from the network longer than this is refused: real accounts
// have a phone, a handful of companions and hosted devices.
inline constexpr size_t kMaxDevicesPerUser = 256;

// "2:" and the unpadded Base64 of the first 6 bytes of the SHA-256 of the
// sorted AD texts of the devices.
std::string participantListHashV2(const std::vector<types::JID>& devices);

struct DeviceCacheEntry {
  std::vector<types::JID> devices;
  std::string hash;
};

class DeviceCache {
 public:
  std::optional<DeviceCacheEntry> Get(const types::JID& user) const;
  void Put(const types::JID& user, DeviceCacheEntry entry);
  void Drop(const types::JID& user);

  // Every change of a user's entry moves its version on. A query that read the
  // version before it went to the network stores its answer only when no
  // notification changed the entry meanwhile.
  uint64_t Version(const types::JID& user) const;
  bool PutIfVersion(const types::JID& user, DeviceCacheEntry entry, uint64_t version);

 private:
  mutable std::mutex mu_;
  std::map<types::JID, DeviceCacheEntry> entries_;  // under mu_
  std::map<types::JID, uint64_t> versions_;         // under mu_
};

}  // namespace kestrel::e2e
