// The handler's reaction to every event of its client: records for the host, linking, and log lines for the rest.
#pragma once

#include "protocol/core/types/events/event.h"
#include "session/handler.h"

namespace kestrel::session {

void eventHandler(Handler& handler, const events::Event& event);

// The channel names for the buddy list.
void fetch_channel_names(Handler& handler, const Context& ctx);

}  // namespace kestrel::session
