// The account's own address as its sent messages show it.
#pragma once

#include "protocol/core/types/jid.h"

namespace kestrel::session {

class Handler;

// The device's address without agent and device; empty before linking.
types::JID own_address(const Handler& h);

}  // namespace kestrel::session
