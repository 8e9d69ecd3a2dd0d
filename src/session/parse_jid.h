// Addresses as the host stores them or the user types them.
#pragma once

#include <string_view>

#include "base/error.h"
#include "protocol/core/types/jid.h"

namespace kestrel::session {

// A leading "+" is dropped; a text without "@" is a phone number on the default user server.
Result<types::JID> parseJID(std::string_view text);

}  // namespace kestrel::session
