// Wiring of history sync into a client: the receiver's protocol-message
// hooks and the requests to the own phone.
#pragma once

#include <memory>

#include "protocol/history/history_sync.h"
#include "protocol/history/phone_requests.h"
#include "protocol/receive/receiver.h"

namespace kestrel::history {

// History notifications, LID migration payloads and placeholder resend
// answers go to module; the hooks keep it alive.
void FillProtocolMessageHooks(receive::ProtocolMessageHooks& hooks, const std::shared_ptr<HistorySyncModule>& module);

}  // namespace kestrel::history
