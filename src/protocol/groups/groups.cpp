#include "protocol/groups/groups.h"

#include "base/format.h"
#include "protocol/core/errors.h"
#include "protocol/groups/group_node.h"

namespace kestrel::groups {
namespace {

const Error kErrGroupNotFound = Error::New("that group does not exist");
const Error kErrNotInGroup = Error::New("you're not participating in that group");

}  // namespace

Result<binary::Node> Groups::sendGroupIQ(const Context& ctx, std::string_view type, const types::JID& to,
                                         binary::Node content) {
  core::InfoQuery q;
  q.Namespace = "w:g2";
  q.Type = std::string(type);
  q.To = to;
  q.Content = binary::Nodes{std::move(content)};
  return access_.SendIQ(ctx, std::move(q));
}

void Groups::storeUpdates(const Context& ctx, const GroupStoreUpdates& updates, const char* lid_warning,
                          const char* redacted_warning, const std::string& group) {
  const auto& device = client_.Store;
  if (!device) return;
  if (!updates.LIDMappings.empty()) {
    if (auto st = device->LIDs->PutManyLIDMappings(ctx, updates.LIDMappings); !st) {
      if (group.empty()) {
        client_.Log->Warnf(lid_warning, st.error());
      } else {
        client_.Log->Warnf(lid_warning, group, st.error());
      }
    }
  }
  if (!updates.RedactedPhones.empty()) {
    if (auto st = device->Contacts->PutManyRedactedPhones(ctx, updates.RedactedPhones); !st) {
      if (group.empty()) {
        client_.Log->Warnf(redacted_warning, st.error());
      } else {
        client_.Log->Warnf(redacted_warning, group, st.error());
      }
    }
  }
}

Result<std::vector<types::GroupInfo>> Groups::GetJoinedGroups(const Context& ctx) {
  binary::Node participating{
      "participating", {}, binary::Nodes{binary::Node{"participants", {}, {}}, binary::Node{"description", {}, {}}}};
  auto answer = sendGroupIQ(ctx, core::kIQGet, types::NewJID("", types::kGroupServer), std::move(participating));
  if (!answer) return Fail(answer.error());
  const binary::Node* list = answer->FindChildByTag({"groups"});
  if (list == nullptr) return Fail(core::NewElementMissingError("groups", "response to group list query"));
  std::vector<types::GroupInfo> groups;
  GroupStoreUpdates all;
  for (const auto& child : list->GetChildren()) {
    if (child.Tag != "group") {
      client_.Log->Debugf("Unexpected child in group list response: %s", child.String());
      continue;
    }
    auto parsed = parseGroupNode(child, *client_.Log);
    if (parsed.Missing) client_.Log->Warnf("Error parsing group %s: %v", parsed.Info.JID.String(), *parsed.Missing);
    auto updates = cache_.Put(parsed.Info);
    all.LIDMappings.insert(all.LIDMappings.end(), updates.LIDMappings.begin(), updates.LIDMappings.end());
    all.RedactedPhones.insert(all.RedactedPhones.end(), updates.RedactedPhones.begin(), updates.RedactedPhones.end());
    groups.push_back(std::move(parsed.Info));
  }
  storeUpdates(ctx, all, "Failed to store LID mappings from joined groups: %v",
               "Failed to store redacted phones from joined groups: %v", "");
  return groups;
}

Result<types::GroupInfo> Groups::GetGroupInfo(const Context& ctx, const types::JID& group) {
  binary::AttrMap attrs;
  attrs["request"] = std::string("interactive");
  auto answer = sendGroupIQ(ctx, core::kIQGet, group, binary::Node{"query", std::move(attrs), {}});
  if (!answer) {
    if (Is(answer.error(), core::kErrIQNotFound)) return Fail(core::WrapIQError(kErrGroupNotFound, answer.error()));
    if (Is(answer.error(), core::kErrIQForbidden)) return Fail(core::WrapIQError(kErrNotInGroup, answer.error()));
    return Fail(answer.error());
  }
  const binary::Node* node = answer->FindChildByTag({"group"});
  if (node == nullptr) return Fail(core::NewElementMissingError("groups", "response to group info query"));
  auto parsed = parseGroupNode(*node, *client_.Log);
  if (parsed.Missing) return Fail(*parsed.Missing);
  auto updates = cache_.Put(parsed.Info);
  storeUpdates(ctx, updates, "Failed to store LID mappings for members of %s: %v",
               "Failed to store redacted phones for members of %s: %v", group.String());
  return std::move(parsed.Info);
}

// The lock is not held across the fetch: two callers that miss at once both
// fetch, and the later answer replaces the earlier entry.
Result<GroupMetaPtr> Groups::getCachedGroupData(const Context& ctx, const types::JID& group) {
  if (auto entry = cache_.Get(group)) return entry;
  auto info = GetGroupInfo(ctx, group);
  if (!info) return Fail(info.error());
  if (auto entry = cache_.Get(group)) return entry;
  return Fail(Errorf("group %s vanished from the cache", group.String()));
}

std::shared_ptr<Groups> InstallGroups(core::Client& client) {
  auto module = std::make_shared<Groups>(client);
  client.SetNotificationHandler("w:gp2", [module](const Context& ctx, const binary::Node& node) {
    return module->handleGroupNotification(ctx, node);
  });
  return module;
}

}  // namespace kestrel::groups
