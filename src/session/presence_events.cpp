#include "session/presence_events.h"

#include <chrono>

#include "base/format.h"
#include "session/lid_to_pn.h"
#include "session/parse_jid.h"
#include "session/record_senders.h"

namespace kestrel::session {

namespace {

lark_message AddressRecord(PurpleAccount* account, lark_message_type type, std::string_view jid) {
  lark_message message{};
  message.account = account;
  message.msgtype = static_cast<int8_t>(type);
  message.remoteJid = CopyText(jid);
  return message;
}

}  // namespace

void purple_update_presence(PurpleAccount* account, std::string_view jid, bool available, int64_t last_seen) {
  lark_message message = AddressRecord(account, LARK_MESSAGE_PRESENCE, jid);
  message.subtype = available ? 1 : 0;
  message.timestamp = last_seen;
  lark_process_message_bridge(message);
}

void purple_composing(PurpleAccount* account, std::string_view jid) {
  lark_process_message_bridge(AddressRecord(account, LARK_MESSAGE_TYPING, jid));
}

void purple_paused(PurpleAccount* account, std::string_view jid) {
  lark_process_message_bridge(AddressRecord(account, LARK_MESSAGE_TYPING_STOPPED, jid));
}

void send_presence(Handler& h, const Context& ctx, std::string_view presence_id) {
  if (presence_id != "available" && presence_id != "unavailable") {
    purple_error(h.account, Sprintf("Unknown presence %s (this is a bug).", presence_id), true);
    return;
  }
  if (auto st = h.client->SendPresence(ctx, presence_id); !st) {
    // Once the own push name is known, a failure is the transport's: the connection is going or gone (the request
    // may have waited in the queue meanwhile), its own event tells the host, and the host sends the presence again
    // after the reconnect. Ending the connection for good here would stop that reconnect.
    const bool sendable = h.client->MessengerConfig || (h.client->Store && !h.client->Store->GetPushName().empty());
    if (sendable) {
      h.log->Warnf("Failed to send presence: %v", st.error());
      return;
    }
    // The connection completed after a first sync that never learned the name: the presence follows the name,
    // whose arrival completes the connection again.
    if (h.connectedWithoutPushName) {
      h.log->Warnf("Not sending presence before the own push name is known: %v", st.error());
      return;
    }
    purple_error(h.account, Sprintf("Failed to send presence: %v", st.error()), true);
  }
}

void subscribe_presence(Handler& h, const Context& ctx, std::string_view who) {
  auto jid = parseJID(who);
  if (!jid) {
    h.log->Warnf("%s is not a valid JID: %#v", who, jid.error());
    return;
  }
  if (auto st = h.client->SubscribePresence(ctx, *jid); !st) {
    h.log->Warnf("Unable to subscribe for presence updates of %s.", jid->String());
  }
}

void send_typing(Handler& h, const Context& ctx, std::string_view who, bool typing) {
  auto jid = types::ParseJID(who);
  if (!jid) {
    h.log->Warnf("send_typing: %v is not a valid JID: %v", who, jid.error());
    return;
  }
  if (auto st = h.client->SendChatPresence(ctx, *jid, typing ? "composing" : "paused", ""); !st) {
    h.log->Warnf("send_typing failed: %v", st.error());
  }
}

void handle_presence(Handler& h, const events::Presence& event) {
  const std::string who = lidToPn(h, event.From, "handling presence").ToNonAD().String();
  if (!event.Unavailable) {
    purple_update_presence(h.account, who, true, 0);
    return;
  }
  int64_t last_seen = 0;
  if (event.LastSeen != types::Timestamp{}) {
    last_seen = std::chrono::duration_cast<std::chrono::seconds>(event.LastSeen.time_since_epoch()).count();
  }
  purple_update_presence(h.account, who, false, last_seen);
}

void handle_chat_presence(Handler& h, const events::ChatPresence& event) {
  const std::string chat = lidToPn(h, event.Chat, "handling chat (typing) presence").ToNonAD().String();
  if (event.State == "composing") {
    purple_composing(h.account, chat);
  } else if (event.State == "paused") {
    purple_paused(h.account, chat);
  } else {
    h.log->Warnf("ChatPresence not handled: %v", event);
  }
}

}  // namespace kestrel::session
