// Linking a new device: the QR code and pairing code shown to the user, the credentials handed back after a
// successful link, and the removal of devices the link made obsolete.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "session/handler.h"

namespace kestrel::session {

// Asks the server for a code to type into the phone.
Result<std::string> generate_pairing_code(Handler& handler);
void handle_qrcode(Handler& handler, const std::vector<std::string>& codes);
// The "credentials" record for the device's address and registration id.
void set_credentials(Handler& handler, const types::JID& device, uint32_t registration_id);
// Deletes the store's devices without address and the other devices of the same phone number.
void prune_devices(Handler& handler, const types::JID& current);

}  // namespace kestrel::session
