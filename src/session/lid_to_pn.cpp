#include "session/lid_to_pn.h"

#include "base/context.h"

namespace kestrel::session {

types::JID lidToPn(store::LIDStore* lids, Logger& log, const types::JID& jid, std::string_view purpose) {
  if (jid.Server != types::kHiddenUserServer || lids == nullptr) return jid;
  auto pn = lids->GetPNForLID(Context::Background(), jid);
  if (!pn) {
    log.Warnf("Error while looking up LID \"%s\" for %s: %v", jid.String(), purpose, pn.error());
    return jid;
  }
  if (pn->Server.empty()) return jid;
  return *pn;
}

}  // namespace kestrel::session
