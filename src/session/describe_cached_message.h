// A short description of a cached message, for deletions, reactions and replies that refer to it.
#pragma once

#include <string>
#include <string_view>

#include "session/cached_message.h"
#include "session/message_cache.h"

namespace kestrel::session {

class Handler;

// "message „...“" with the text's first 50 characters (and "…" when there are more), or, for a message without
// text, its kind and time ("image from 05 Mar 24 14:07 CET"); "unknown message with ID %s" when not cached.
std::string describe_cached_message(Handler& h, std::string_view id);
std::string describe_cached_message(const MessageCache& cache, std::string_view id);
std::string describe_cached_entry(const CachedMessage& entry);

// At most max_chars characters of text, never cutting a UTF-8 sequence apart; sets cut when something was left out.
std::string_view utf8_prefix(std::string_view text, size_t max_chars, bool& cut);

}  // namespace kestrel::session
