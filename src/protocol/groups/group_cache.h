// The per-client cache of each group's members and admins, which sending
// uses for fan-out and for the announcement-group send check.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/core/types/group_info.h"
#include "protocol/core/types/jid.h"
#include "store/store_types.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::groups {

// Entries are immutable once stored, so readers may keep one after the lock.
struct groupMetaCache {
  types::AddressingMode AddressingMode;
  bool CommunityAnnouncementGroup = false;  // announcement group that is the community's default subgroup
  bool ReadOnly = false;                    // only admins may send
  std::vector<types::JID> Members;
  std::vector<types::JID> Admins;
};

using GroupMetaPtr = std::shared_ptr<const groupMetaCache>;

// Whether sender may send msg to the group of entry (null: not cached).
bool CanSend(const groupMetaCache* entry, const types::JID& sender, const WAWebProtobufsE2E::Message& msg);

// What caching one group gives besides the entry.
struct GroupStoreUpdates {
  std::vector<store::LIDMapping> LIDMappings;
  std::vector<store::RedactedPhoneEntry> RedactedPhones;
};

class GroupCache {
 public:
  // Replaces the group's entry and gives its LID mappings and redacted phones.
  GroupStoreUpdates Put(const types::GroupInfo& info);
  GroupMetaPtr Get(const types::JID& group) const;

  // A change notification's membership changes, applied to a copy of an
  // entry that exists; an uncached group stays uncached.
  struct Change {
    std::optional<bool> IsAnnounce;
    std::vector<types::JID> Join, Leave, Promote, Demote;
  };
  void Update(const types::JID& group, const Change& change);

 private:
  mutable std::mutex groupCacheLock;
  std::map<types::JID, GroupMetaPtr> groupCache;
};

}  // namespace kestrel::groups
