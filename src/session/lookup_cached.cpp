#include "session/lookup_cached.h"

#include "session/handler.h"
#include "session/own_address.h"

namespace kestrel::session {

std::optional<CachedMessage> lookup_cached_message_by_substring(Handler& h, const types::JID& chat,
                                                                std::string_view reference) {
  return h.cachedMessages.FindBySubstring(chat, reference);
}

std::optional<CachedMessage> lookup_cached_poll(Handler& h, const types::JID& chat, std::string_view reference) {
  return h.cachedMessages.FindPoll(chat, reference);
}

types::MessageSource cached_message_source(const Handler& h, const CachedMessage& entry) {
  if (!entry.Source.Chat.IsEmpty()) return entry.Source;
  types::MessageSource source;
  source.Chat = entry.Chat;
  source.Sender = entry.Sender;
  source.IsFromMe = entry.Sender.ToNonAD() == own_address(h);
  source.IsGroup = entry.Chat.Server == types::kGroupServer;
  return source;
}

}  // namespace kestrel::session
