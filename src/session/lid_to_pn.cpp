/*
 * Swaps a hidden-user address for its phone-number address through the device store, and falls
 * back to the input whenever that does not work out.
 */
#include "session/lid_to_pn.h"

#include "base/context.h"
#include "session/handler.h"

namespace kestrel::session {

types::JID lidToPn(store::LIDStore* lids, Logger& log, const types::JID& jid, std::string_view purpose) {
  if (jid.Server != types::kHiddenUserServer || lids == nullptr) return jid;
  auto pn = lids->GetPNForLID(Context::Background(), jid);
  if (!pn) {
    log.Warnf("Error while looking up LID \"%s\" for %s: %v", jid.String(), purpose, pn.error());
    return jid;
  }
  // A lookup can succeed without a mapping; an empty server marks that case, which is not logged.
  if (pn->Server.empty()) return jid;
  return *pn;
}

types::JID lidToPn(Handler& h, const types::JID& jid, std::string_view purpose) {
  store::LIDStore* lids = h.client && h.client->Store ? h.client->Store->LIDs.get() : nullptr;
  return lidToPn(lids, *h.log, jid, purpose);
}

}  // namespace kestrel::session
