// Turning a web message record (from history or a placeholder resend) into
// the Message event the client emits for live messages.
#pragma once

#include <optional>

#include "base/error.h"
#include "protocol/core/types/events/message.h"
#include "protocol/core/types/jid.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace kestrel::history {

// The own addresses a message from the own account is attributed to.
struct OwnJIDs {
  std::optional<types::JID> ID;
  types::JID LID;
};

// chat empty: the record's own remote JID is used.
Result<events::Message> ParseWebMessage(const OwnJIDs& own, const types::JID& chat,
                                        const WAWebProtobufsHistorySync::WebMessageInfo& web);

}  // namespace kestrel::history
