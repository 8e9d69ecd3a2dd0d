// Incoming presence and typing states, turned into host records.
#ifndef KESTREL_SESSION_PRESENCE_EVENTS_H
#define KESTREL_SESSION_PRESENCE_EVENTS_H

#include <chrono>
#include <cstdint>
#include <string_view>

#include "protocol/core/types/events/presence.h"
#include "session/handler.h"

namespace kestrel::session {

void purple_update_presence(PurpleAccount* account, std::string_view jid, bool available, int64_t last_seen);
void purple_composing(PurpleAccount* account, std::string_view jid);
void purple_paused(PurpleAccount* account, std::string_view jid);

// How long a queued presence or typing request may take before it is given up.
inline constexpr std::chrono::seconds kPresenceRequestTimeout{20};

// Own presence ("available" or "unavailable"), subscriptions and typing, sent by the client on the handler's worker.
void send_presence(Handler& h, const Context& ctx, std::string_view presence_id);
void subscribe_presence(Handler& h, const Context& ctx, std::string_view who);
void send_typing(Handler& h, const Context& ctx, std::string_view who, bool typing);

void handle_presence(Handler& h, const events::Presence& event);
void handle_chat_presence(Handler& h, const events::ChatPresence& event);

}  // namespace kestrel::session

#endif
