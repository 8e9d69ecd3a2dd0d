/*
 * Turns text into an address and refuses one without a user, both before and after the parse.
 */
#include "session/parse_jid.h"

#include "base/format.h"

namespace kestrel::session {

Result<types::JID> parseJID(std::string_view text) {
  // One sign goes, not a run: "+4912" becomes user "4912" on the default server.
  if (text.starts_with('+')) text.remove_prefix(1);
  // An empty text would otherwise become an address without user.
  if (text.empty()) return Fail(Errorf("invalid JID %s: no user specified", text));
  if (text.find('@') == std::string_view::npos) return types::NewJID(text, types::kDefaultUserServer);
  auto jid = types::ParseJID(text);
  if (!jid) return Fail(Errorf("invalid JID %s: %w", text, jid.error()));
  if (jid->User.empty()) return Fail(Errorf("invalid JID %s: no user specified", text));
  return jid;
}

}  // namespace kestrel::session
