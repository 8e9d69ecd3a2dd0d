// The last 256 sent messages by (destination, ID), so that a retry receipt
// from a device that could not decrypt one can be answered with it.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "protocol/core/types/jid.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::send {

inline constexpr size_t kRecentMessagesSize = 256;

struct recentMessageKey {
  types::JID To;
  std::string ID;
  friend auto operator<=>(const recentMessageKey&, const recentMessageKey&) = default;
  friend bool operator==(const recentMessageKey&, const recentMessageKey&) = default;
};

class RecentMessages {
 public:
  // The oldest entry makes room once the ring is full.
  void addRecentMessage(const types::JID& to, const std::string& id,
                        std::shared_ptr<const WAWebProtobufsE2E::Message> msg);
  std::shared_ptr<const WAWebProtobufsE2E::Message> getRecentMessage(const types::JID& to, const std::string& id) const;

 private:
  mutable std::shared_mutex recentMessagesLock;
  std::map<recentMessageKey, std::shared_ptr<const WAWebProtobufsE2E::Message>> recentMessagesMap;
  std::array<std::optional<recentMessageKey>, kRecentMessagesSize> recentMessagesList;
  size_t recentMessagesPtr = 0;
};

}  // namespace kestrel::send
