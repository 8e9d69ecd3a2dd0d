/*
 * Keeps sent messages in a map for lookup, with a ring of keys beside it that decides which one is
 * dropped next. Both are guarded by one shared lock, so readers can run together, while the
 * persist hook has its own mutex and is called with neither held. A message has to be added before
 * its recipients can be set.
 */
#include "protocol/send/recent_messages.h"

namespace kestrel::send {

void RecentMessages::addRecentMessage(const Context& ctx, const types::JID& to, const std::string& id,
                                      std::shared_ptr<const WAWebProtobufsE2E::Message> msg) {
  {
    std::unique_lock lock(recentMessagesLock);
    recentMessageKey key{to, id};
    // Once the ring is full this slot holds the oldest key: message 257 lands in slot 0 and drops
    // message 1. Erasing comes before inserting, or a new message with that same key would be
    // removed again.
    if (auto& slot = recentMessagesList[recentMessagesPtr]) recentMessagesMap.erase(*slot);
    recentMessagesMap[key] = RecentMessage{msg, {}};
    recentMessagesList[recentMessagesPtr] = std::move(key);
    recentMessagesPtr = (recentMessagesPtr + 1) % kRecentMessagesSize;
  }
  PersistFn persist;
  {
    std::lock_guard<std::mutex> g(persist_mu_);
    persist = persist_;
  }
  // A null message still takes a slot but is not persisted.
  if (persist && msg) persist(ctx, to, id, *msg);
}

void RecentMessages::setRecipients(const types::JID& to, const std::string& id, std::vector<types::JID> devices) {
  std::unique_lock lock(recentMessagesLock);
  if (auto it = recentMessagesMap.find(recentMessageKey{to, id}); it != recentMessagesMap.end()) {
    it->second.devices = std::move(devices);
  }
}

std::shared_ptr<const WAWebProtobufsE2E::Message> RecentMessages::getRecentMessage(const types::JID& to,
                                                                                   const std::string& id) const {
  std::shared_lock lock(recentMessagesLock);
  auto it = recentMessagesMap.find(recentMessageKey{to, id});
  return it == recentMessagesMap.end() ? nullptr : it->second.message;
}

// Returns a copy, which a later setRecipients does not change. Unlike getRecentMessage, it tells
// an absent entry from one holding a null message.
std::optional<RecentMessage> RecentMessages::getRecentEntry(const types::JID& to, const std::string& id) const {
  std::shared_lock lock(recentMessagesLock);
  auto it = recentMessagesMap.find(recentMessageKey{to, id});
  if (it == recentMessagesMap.end()) return std::nullopt;
  return it->second;
}

void RecentMessages::SetPersist(PersistFn persist) const {
  std::lock_guard<std::mutex> g(persist_mu_);
  persist_ = std::move(persist);
}

}  // namespace kestrel::send
