// "w:gp2" notifications to JoinedGroup and GroupInfo events.
#pragma once

#include <variant>

#include "base/error.h"
#include "base/logger.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/events/group.h"
#include "protocol/groups/group_cache.h"

namespace kestrel::groups {

// The event to emit, and the LID mappings and redacted phones to store.
struct GroupNotification {
  std::variant<events::JoinedGroup, events::GroupInfo> Event;
  GroupStoreUpdates Store;
};

// Parses the notification and applies it to the cache: a created group is
// cached, membership and announce changes update a cached group.
Result<GroupNotification> parseGroupNotification(const binary::Node& node, GroupCache& cache, Logger& log);

}  // namespace kestrel::groups
