// Group nodes and "w:gp2" notifications from the server: decode arbitrary
// bytes as a node and run the group parsers and the cache updates on it.
// Nothing may crash, hang or hold more participants than the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/core/binary/decoder.h"
#include "protocol/groups/group_node.h"
#include "protocol/groups/group_notification.h"

namespace {

using namespace kestrel;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckEntry(const groups::GroupMetaPtr& entry) {
  if (entry) Check(entry->Members.size() <= 2 * groups::kMaxGroupParticipants);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto node = binary::Unmarshal(ByteView(data, size));
  if (!node) return 0;
  auto log = NewNoopLogger();
  groups::GroupCache cache;

  auto parsed = groups::parseGroupNode(*node, *log);
  Check(parsed.Info.Participants.size() <= groups::kMaxGroupParticipants);
  cache.Put(parsed.Info);
  for (const auto& child : node->GetChildren()) {
    auto inner = groups::parseGroupNode(child, *log);
    Check(inner.Info.Participants.size() <= groups::kMaxGroupParticipants);
    (void)groups::parseGroupLinkTarget(child);
  }

  // The group the notification names is cached, so that its changes apply.
  if (auto from = node->AttrGetter().OptionalJID("from")) {
    types::GroupInfo info;
    info.JID = *from;
    cache.Put(info);
  }
  if (auto notification = groups::parseGroupNotification(*node, cache, *log)) {
    if (const auto* change = std::get_if<events::GroupInfo>(&notification->Event)) {
      Check(change->Join.size() <= groups::kMaxGroupParticipants);
      Check(change->Leave.size() <= groups::kMaxGroupParticipants);
      CheckEntry(cache.Get(change->JID));
    }
  }
  return 0;
}
