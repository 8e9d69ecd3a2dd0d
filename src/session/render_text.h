// The text of one received message's content, before it is escaped for the host: edits, deletions, quotes,
// mentions, reactions, polls and votes, locations and contacts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "protocol/core/types/jid.h"
#include "session/cached_message.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::session {

// What rendering needs from the account; handle_message fills it from the handler.
struct RenderContext {
  Logger& log;
  // describe_cached_message for a referenced id.
  std::function<std::string(std::string_view id)> describe;
  // The alias a mentioned address is shown by.
  std::function<std::string(const types::JID& mentioned)> mention_alias;
  // The oldest cache entry with this id.
  std::function<std::optional<CachedMessage>(std::string_view id)> find_cached;
  // The vote of the message being rendered, decrypted.
  std::function<Result<WAWebProtobufsE2E::PollVoteMessage>()> decrypt_vote;
};

struct RenderedText {
  std::string text;  // empty: nothing to show
  bool is_edit = false;
};

// Renders content, which an edit replaces by the edited message and a poll gets its option hashes written into,
// so that the caller caches what was shown. prefix goes in front of the plain text.
RenderedText render_text(WAWebProtobufsE2E::Message& content, std::string prefix, const RenderContext& ctx);

}  // namespace kestrel::session
