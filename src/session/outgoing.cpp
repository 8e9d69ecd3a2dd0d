/*
 * Passes each call on to the matching function in Outgoing, after checking that it is set, since
 * calling an empty std::function throws. Sending and receipts then fail with a fixed error, while
 * a missing new_id yields an empty id, which send treats as a request for a new one.
 */
#include "session/outgoing.h"

namespace kestrel::session {

// Login fills both; an Outgoing left empty (a handler that never logged in) fails with these.
const Error kErrSendUnavailable = Error::New("sending messages is not available in this build yet");
const Error kErrReceiptsUnavailable = Error::New("sending read receipts is not available in this build yet");

Result<SentMessage> send_content(const Outgoing& out, const Context& ctx, const types::JID& to,
                                 const WAWebProtobufsE2E::Message& content, const std::string& id) {
  if (!out.send) return Fail(kErrSendUnavailable);
  return out.send(ctx, to, content, id);
}

std::string new_message_id(const Outgoing& out) { return out.new_id ? out.new_id() : std::string(); }

Status send_read_receipt(const Outgoing& out, const Context& ctx, const std::vector<std::string>& ids,
                         const types::JID& chat, const types::JID& sender) {
  if (!out.mark_read) return Fail(kErrReceiptsUnavailable);
  return out.mark_read(ctx, ids, chat, sender);
}

}  // namespace kestrel::session
