// One entry of the message cache and its JSON form in the cache file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "session/zoned_time.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::session {

struct CachedMessage {
  std::string ID;
  types::JID Chat;
  types::JID Sender;
  types::MessageSource Source;
  ZonedTime Timestamp;
  WAWebProtobufsE2E::Message Message;
};

// The part of a content worth keeping: texts, media and polls.
WAWebProtobufsE2E::Message ReducedContent(const WAWebProtobufsE2E::Message& content);

// The cache file's text: null for a list that was never filled, else the array, oldest first.
Result<std::string> MarshalCachedMessages(const std::optional<std::vector<CachedMessage>>& list);
// A JSON null gives no list.
Result<std::optional<std::vector<CachedMessage>>> UnmarshalCachedMessages(std::string_view text);

}  // namespace kestrel::session
