#include "protocol/send/recent_messages.h"

#include <mutex>

namespace kestrel::send {

void RecentMessages::addRecentMessage(const types::JID& to, const std::string& id,
                                      std::shared_ptr<const WAWebProtobufsE2E::Message> msg) {
  std::unique_lock lock(recentMessagesLock);
  recentMessageKey key{to, id};
  if (auto& slot = recentMessagesList[recentMessagesPtr]) recentMessagesMap.erase(*slot);
  recentMessagesMap[key] = std::move(msg);
  recentMessagesList[recentMessagesPtr] = std::move(key);
  recentMessagesPtr = (recentMessagesPtr + 1) % kRecentMessagesSize;
}

std::shared_ptr<const WAWebProtobufsE2E::Message> RecentMessages::getRecentMessage(const types::JID& to,
                                                                                   const std::string& id) const {
  std::shared_lock lock(recentMessagesLock);
  auto it = recentMessagesMap.find(recentMessageKey{to, id});
  return it == recentMessagesMap.end() ? nullptr : it->second;
}

}  // namespace kestrel::send
