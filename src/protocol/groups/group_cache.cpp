#include "protocol/groups/group_cache.h"

#include <algorithm>

namespace kestrel::groups {
namespace {

bool Contains(const std::vector<types::JID>& list, const types::JID& jid) {
  return std::find(list.begin(), list.end(), jid) != list.end();
}

void Remove(std::vector<types::JID>& list, const types::JID& jid) {
  list.erase(std::remove(list.begin(), list.end(), jid), list.end());
}

}  // namespace

bool CanSend(const groupMetaCache* entry, const types::JID& sender, const WAWebProtobufsE2E::Message& msg) {
  if (entry == nullptr || !entry->ReadOnly) return true;
  if (msg.has_pollupdatemessage() || msg.has_reactionmessage() || msg.has_encreactionmessage() ||
      msg.has_enceventresponsemessage() || msg.has_questionresponsemessage() || msg.has_commentmessage() ||
      msg.has_enccommentmessage()) {
    return true;
  }
  return Contains(entry->Admins, sender.ToNonAD());
}

GroupStoreUpdates GroupCache::Put(const types::GroupInfo& info) {
  auto entry = std::make_shared<groupMetaCache>();
  entry->AddressingMode = info.AddressingMode;
  entry->ReadOnly = info.IsAnnounce;
  entry->CommunityAnnouncementGroup = info.IsAnnounce && info.IsDefaultSubGroup;
  GroupStoreUpdates updates;
  for (const auto& p : info.Participants) {
    entry->Members.push_back(p.JID);
    if (p.IsAdmin) entry->Admins.push_back(p.JID);
    if (!p.LID.IsEmpty() && !p.PhoneNumber.IsEmpty()) updates.LIDMappings.push_back({p.LID, p.PhoneNumber});
    if (!p.DisplayName.empty() && !p.LID.IsEmpty()) updates.RedactedPhones.push_back({p.LID, p.DisplayName});
  }
  std::lock_guard<std::mutex> g(groupCacheLock);
  groupCache[info.JID] = std::move(entry);
  return updates;
}

GroupMetaPtr GroupCache::Get(const types::JID& group) const {
  std::lock_guard<std::mutex> g(groupCacheLock);
  auto it = groupCache.find(group);
  return it == groupCache.end() ? nullptr : it->second;
}

void GroupCache::Update(const types::JID& group, const Change& change) {
  if (change.Join.empty() && change.Leave.empty() && change.Promote.empty() && change.Demote.empty() &&
      !change.IsAnnounce) {
    return;
  }
  std::lock_guard<std::mutex> g(groupCacheLock);
  auto it = groupCache.find(group);
  if (it == groupCache.end()) return;
  auto copy = std::make_shared<groupMetaCache>(*it->second);
  if (change.IsAnnounce) copy->ReadOnly = *change.IsAnnounce;
  for (const auto& jid : change.Join) {
    if (!Contains(copy->Members, jid)) copy->Members.push_back(jid);
  }
  for (const auto& jid : change.Leave) {
    Remove(copy->Members, jid);
    Remove(copy->Admins, jid);
  }
  for (const auto& jid : change.Promote) {
    if (!Contains(copy->Admins, jid)) copy->Admins.push_back(jid);
  }
  for (const auto& jid : change.Demote) Remove(copy->Admins, jid);
  it->second = std::move(copy);
}

}  // namespace kestrel::groups
