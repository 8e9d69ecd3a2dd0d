#include "session/lookup_cached.h"

#include "session/handler.h"

namespace kestrel::session {

std::optional<CachedMessage> lookup_cached_message_by_substring(Handler& h, const types::JID& chat,
                                                                std::string_view reference) {
  return h.cachedMessages.FindBySubstring(chat, reference);
}

std::optional<CachedMessage> lookup_cached_poll(Handler& h, const types::JID& chat, std::string_view reference) {
  return h.cachedMessages.FindPoll(chat, reference);
}

}  // namespace kestrel::session
