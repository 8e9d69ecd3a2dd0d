// Group queries, "w:gp2" notifications and the participant cache of one
// client. Installed by InstallGroups; reaches the client only through its
// module access.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/core/client.h"
#include "protocol/core/module_access.h"
#include "protocol/core/types/events/group.h"
#include "protocol/groups/group_cache.h"
#include "protocol/groups/group_notification.h"

namespace kestrel::groups {

class Groups {
 public:
  explicit Groups(core::Client& client) : client_(client), access_(client) {}

  // Every group the account is in, in answer order.
  Result<std::vector<types::GroupInfo>> GetJoinedGroups(const Context& ctx);
  // One group's metadata; caches it.
  Result<types::GroupInfo> GetGroupInfo(const Context& ctx, const types::JID& group);
  // The cache entry, fetching the group when it is missing (for sending).
  Result<GroupMetaPtr> getCachedGroupData(const Context& ctx, const types::JID& group);
  // The cache entry, or null; never fetches.
  GroupMetaPtr CachedGroup(const types::JID& group) const { return cache_.Get(group); }

  Result<GroupNotification> parseGroupNotification(const binary::Node& node) {
    return groups::parseGroupNotification(node, cache_, *client_.Log);
  }
  // The "w:gp2" handler: true when an event handler failed (no ack then).
  bool handleGroupNotification(const Context& ctx, const binary::Node& node);

 private:
  Result<binary::Node> sendGroupIQ(const Context& ctx, std::string_view type, const types::JID& to,
                                   binary::Node content);
  void storeUpdates(const Context& ctx, const GroupStoreUpdates& updates, const char* lid_warning,
                    const char* redacted_warning, const std::string& group);

  core::Client& client_;
  core::ModuleAccess access_;
  GroupCache cache_;
};

// Installs the "w:gp2" notification handler. The module lives as long as
// the client holds its handler.
std::shared_ptr<Groups> InstallGroups(core::Client& client);

}  // namespace kestrel::groups
