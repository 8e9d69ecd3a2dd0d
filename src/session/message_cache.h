// The most recent messages of one account, kept for replies, poll votes and descriptions of deleted or reacted-to
// messages, and stored in a JSON file between sessions. Every read and change is serialised by the cache's lock.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "session/cached_message.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::session {

class MessageCache {
 public:
  // Caches a reduced copy of content unless it is a reaction; drops the oldest entry when the list is then longer
  // than limit (one entry per addition, so a list loaded from a larger file shrinks gradually). The quoted message's
  // messageContextInfo is removed from content itself first.
  void Add(WAWebProtobufsE2E::Message& content, std::string_view id, const ZonedTime& timestamp, const types::JID& chat,
           const types::JID& sender, const types::MessageSource& source, int limit);

  // A sent message is cached when it is handed to the server, under the id chosen for it, so that an answer of the
  // contact that overtakes the server's acknowledgement finds it (a failed send removes it again). Once the server
  // answered, the entry takes the server's time and the own address the message went out with.
  struct SentAs {
    ZonedTime Timestamp;
    types::JID Sender;
  };
  void SettleSent(std::string_view id, const SentAs& sent);

  // Copies, so that callers never share an entry with later changes.
  std::optional<CachedMessage> FindByID(std::string_view id) const;
  // Newest first among the entries of chat (compared without agent and device).
  std::optional<CachedMessage> FindNewestInChat(const types::JID& chat,
                                                const std::function<bool(const CachedMessage&)>& match) const;
  // The newest entry of chat whose conversation or extended text contains reference.
  std::optional<CachedMessage> FindBySubstring(const types::JID& chat, std::string_view reference) const;
  // The oldest entry with this id that holds a poll, else the newest poll of chat whose name contains reference.
  std::optional<CachedMessage> FindPoll(const types::JID& chat, std::string_view reference) const;

  // Edits and deletions follow the message: the entry with this id gets the new text in the field its text was in
  // (extended text, else conversation); a deleted one goes. False when no entry has the id.
  bool UpdateText(std::string_view id, std::string_view text);
  bool Remove(std::string_view id);

  std::vector<CachedMessage> Entries() const;
  size_t Size() const;

  // Failures are logged; a failed load leaves the cache as it was.
  void Save(const std::filesystem::path& path, Logger& log) const;
  void Load(const std::filesystem::path& path, Logger& log);

 private:
  mutable std::mutex mu_;
  // No list until something is added or loaded: such a cache is saved as null.
  std::optional<std::vector<CachedMessage>> list_;
};

// The poll of an entry's content, newest schema version first; null when it holds none.
const WAWebProtobufsE2E::PollCreationMessage* PollOf(const WAWebProtobufsE2E::Message& content);

}  // namespace kestrel::session
