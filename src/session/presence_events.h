// Incoming presence and typing states, turned into host records.
#ifndef KESTREL_SESSION_PRESENCE_EVENTS_H
#define KESTREL_SESSION_PRESENCE_EVENTS_H

#include <cstdint>
#include <string_view>

#include "protocol/core/types/events/presence.h"
#include "session/handler.h"

namespace kestrel::session {

void purple_update_presence(PurpleAccount* account, std::string_view jid, bool available, int64_t last_seen);
void purple_composing(PurpleAccount* account, std::string_view jid);
void purple_paused(PurpleAccount* account, std::string_view jid);

void handle_presence(Handler& h, const events::Presence& event);
void handle_chat_presence(Handler& h, const events::ChatPresence& event);

}  // namespace kestrel::session

#endif
