#include "session/presence_events.h"

#include <chrono>

#include "session/lid_to_pn.h"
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

types::JID Pn(Handler& h, const types::JID& jid, std::string_view purpose) {
  store::LIDStore* lids = h.client && h.client->Store ? h.client->Store->LIDs.get() : nullptr;
  return lidToPn(lids, *h.log, jid, purpose);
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

void handle_presence(Handler& h, const events::Presence& event) {
  const std::string who = Pn(h, event.From, "handling presence").ToNonAD().String();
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
  const std::string chat = Pn(h, event.Chat, "handling chat (typing) presence").ToNonAD().String();
  if (event.State == "composing") {
    purple_composing(h.account, chat);
  } else if (event.State == "paused") {
    purple_paused(h.account, chat);
  } else {
    h.log->Warnf("ChatPresence not handled: %v", event);
  }
}

}  // namespace kestrel::session
