// The contact-sync token ("cstoken") sent with a one-to-one message when no
// privacy token is held: an HMAC of the recipient's LID keyed by the NCT salt
// that the phone shares.
#pragma once

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "protocol/e2e/users_host.h"

namespace kestrel::e2e {

// Empty when no token can be made (no salt, no LID, or a recipient that
// takes none).
Bytes generateCsToken(UsersHost& host, const Context& ctx, const types::JID& recipient);
// An empty salt is ignored.
Status storeNCTSalt(UsersHost& host, const Context& ctx, ByteView salt);
Status clearNCTSalt(UsersHost& host, const Context& ctx);

}  // namespace kestrel::e2e
