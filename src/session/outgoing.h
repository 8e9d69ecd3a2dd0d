// What the session needs from the protocol side to send: a message to a chat, and read receipts. The send module
// fills both at login, before the client connects; an empty one makes every call fail with a clear error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/timestamp.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::session {

// The server's answer to a sent message, as far as the session uses it.
struct SentMessage {
  std::string ID;
  types::Timestamp Timestamp;
  types::JID Sender;  // the own address the message went out with
};

struct Outgoing {
  // Sends content to `to` under id (a new one when empty) and waits for the server's acknowledgement, bounded by ctx.
  std::function<Result<SentMessage>(const Context& ctx, const types::JID& to,
                                    const WAWebProtobufsE2E::Message& content, const std::string& id)>
      send;
  // A new message id, for a message that must be known before it is sent.
  std::function<std::string()> new_id;
  // Marks ids of sender in chat as read.
  std::function<Status(const Context& ctx, const std::vector<std::string>& ids, const types::JID& chat,
                       const types::JID& sender)>
      mark_read;
};

}  // namespace kestrel::session

namespace kestrel::session {

// Through the filled functions; a missing one gives an error that says so.
Result<SentMessage> send_content(const Outgoing& out, const Context& ctx, const types::JID& to,
                                 const WAWebProtobufsE2E::Message& content, const std::string& id = {});
// Empty without the send module.
std::string new_message_id(const Outgoing& out);
Status send_read_receipt(const Outgoing& out, const Context& ctx, const std::vector<std::string>& ids,
                         const types::JID& chat, const types::JID& sender);

}  // namespace kestrel::session
