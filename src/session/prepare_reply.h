// "?reply REFERENCE TEXT…" and "?r REFERENCE TEXT…": a reply that quotes a cached message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/core/types/jid.h"
#include "session/cached_message.h"

namespace kestrel::session {

class Handler;
class MessageCache;

struct PreparedReply {
  bool is_reply = false;
  std::optional<CachedMessage> quoted;  // none when the reference named nothing cached
  std::string text;                     // what is sent: the words after the reference, or the text unchanged
};

// The reference is first an exact message id anywhere in the cache, else part of the text of a message of chat
// (newest first). With fewer than three blank-separated pieces the text is no reply.
PreparedReply prepare_reply(Handler& h, const types::JID& chat, std::string_view text);
PreparedReply prepare_reply(const MessageCache& cache, const types::JID& chat, std::string_view text);

}  // namespace kestrel::session
