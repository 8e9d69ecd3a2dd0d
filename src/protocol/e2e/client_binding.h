// Installs the prekey logic into the protocol Client: the connect-success
// upload hook and the "encrypt" notification handler.
#pragma once

#include <memory>

#include "protocol/core/client.h"
#include "protocol/e2e/prekeys.h"

namespace kestrel::e2e {

// The returned object lives as long as the client holds its handlers.
std::shared_ptr<PreKeys> InstallPreKeys(core::Client& client);

}  // namespace kestrel::e2e
