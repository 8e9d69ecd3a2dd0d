// The phone-number address the host shows in place of a LID.
#pragma once

#include <string_view>

#include "base/logger.h"
#include "protocol/core/types/jid.h"
#include "store/store.h"

namespace kestrel::session {

// Only "lid" addresses are looked up; anything unknown or failing stays as it is. The purpose names the caller in
// the warning. A null store leaves every address unchanged.
types::JID lidToPn(store::LIDStore* lids, Logger& log, const types::JID& jid, std::string_view purpose);

class Handler;
// The same with the handler's device store and log.
types::JID lidToPn(Handler& h, const types::JID& jid, std::string_view purpose);

}  // namespace kestrel::session
