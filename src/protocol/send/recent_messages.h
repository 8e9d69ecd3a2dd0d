// The last 256 sent messages by (destination, ID), so that a retry receipt
// from a device that could not decrypt one can be answered with it, and the
// devices each was encrypted for, so that only those are answered.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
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

struct RecentMessage {
  std::shared_ptr<const WAWebProtobufsE2E::Message> message;
  std::vector<types::JID> devices;  // encrypted for; empty until the fan-out is done
};

class RecentMessages {
 public:
  // Also keeps a sent message elsewhere (the retry store); called outside the
  // ring's lock, after the message entered the ring.
  using PersistFn = std::function<void(const Context& ctx, const types::JID& to, const std::string& id,
                                       const WAWebProtobufsE2E::Message& message)>;

  // The oldest entry makes room once the ring is full.
  void addRecentMessage(const Context& ctx, const types::JID& to, const std::string& id,
                        std::shared_ptr<const WAWebProtobufsE2E::Message> msg);
  // The devices a cached message went to; nothing happens once it left the ring.
  void setRecipients(const types::JID& to, const std::string& id, std::vector<types::JID> devices);
  std::shared_ptr<const WAWebProtobufsE2E::Message> getRecentMessage(const types::JID& to, const std::string& id) const;
  std::optional<RecentMessage> getRecentEntry(const types::JID& to, const std::string& id) const;

  // The sender hands out the ring read-only; the retry module still installs
  // its store here, so the slot has a lock of its own.
  void SetPersist(PersistFn persist) const;

 private:
  mutable std::shared_mutex recentMessagesLock;
  std::map<recentMessageKey, RecentMessage> recentMessagesMap;
  std::array<std::optional<recentMessageKey>, kRecentMessagesSize> recentMessagesList;
  size_t recentMessagesPtr = 0;

  mutable std::mutex persist_mu_;
  mutable PersistFn persist_;  // under persist_mu_
};

}  // namespace kestrel::send
