// Which connect failures the reconnect logic may retry.
#pragma once

#include "base/error.h"

namespace kestrel::core {

// Network-level failures, upgrade statuses 408 and 500-504, and dial,
// handshake-timeout and closed-socket failures are retryable; nothing else is.
bool IsRetryableConnectError(const Error& err);

}  // namespace kestrel::core
