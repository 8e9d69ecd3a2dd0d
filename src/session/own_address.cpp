/*
 * Looks up the account's own address, testing each pointer on the way to it.
 */
#include "session/own_address.h"

#include "session/handler.h"

namespace kestrel::session {

types::JID own_address(const Handler& h) {
  if (!h.client || !h.client->Store || !h.client->Store->ID) return {};
  return h.client->Store->ID->ToNonAD();
}

}  // namespace kestrel::session
