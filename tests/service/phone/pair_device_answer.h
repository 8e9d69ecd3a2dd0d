// The login answer of a service with a phone behind it: an unlinked client
// (registration payload) is asked to show QR codes, a linked one logs in.
#pragma once

#include "base/clock.h"
#include "protocol/core/types/jid.h"
#include "tests/service/node/node_router.h"

namespace kestrel::sim {

// "pair-device" with six fresh refs for a registration, "success" with the
// clock's time and this LID for a login, nothing for an unreadable payload.
NodeRouter::LoginAnswer PairDeviceLoginAnswer(ClockPtr clock, types::JID lid);

}  // namespace kestrel::sim
