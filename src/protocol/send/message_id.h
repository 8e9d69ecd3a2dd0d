// Message IDs of outgoing messages.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "protocol/core/types/jid.h"

namespace kestrel::send {

// "3EB0" and the upper-case hex of the first 9 bytes of the SHA-256 of the
// time (8 bytes, big-endian seconds), the own user with "@c.us" when known,
// and 16 random bytes.
Result<std::string> GenerateMessageID(std::chrono::system_clock::time_point now, const std::optional<types::JID>& own);
// The Messenger form: milliseconds shifted left by 22 bits, OR 22 random bits.
Result<std::string> GenerateMessengerMessageID(std::chrono::system_clock::time_point now);

}  // namespace kestrel::send
