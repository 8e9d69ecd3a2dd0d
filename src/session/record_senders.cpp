/*
 * Builds the records that carry errors, log lines, pairing steps, names and messages to the host.
 * Each sender starts from a zeroed record, fills in the fields its type uses and passes it to
 * lark_process_message_bridge. Texts and image bytes are copied into malloc memory first, so a
 * record never points into the caller's strings. Nothing here frees or touches those copies after
 * the bridge call.
 */
#include "session/record_senders.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrel::session {

// Adds the terminating NUL that a string_view does not promise. An empty text gives an empty
// string, not null, so a sender that means "absent" must leave the field unset.
char* CopyText(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

namespace {

lark_message Record(PurpleAccount* account, lark_message_type type) {
  // The braces zero every field: what a sender leaves out reaches the host as null or 0.
  lark_message message{};
  message.account = account;
  message.msgtype = static_cast<int8_t>(type);
  return message;
}

}  // namespace

void purple_error(PurpleAccount* account, std::string_view text, bool fatal) {
  lark_message message = Record(account, LARK_MESSAGE_ERROR);
  message.text = CopyText(text);
  message.subtype = fatal ? 1 : 0;
  lark_process_message_bridge(message);
}

void purple_debug(int level, std::string_view text) {
  // Log records name no account, and the level travels in subtype, the field that purple_error
  // uses for its fatal flag.
  lark_message message = Record(nullptr, LARK_MESSAGE_LOG);
  message.subtype = static_cast<int8_t>(level);
  message.text = CopyText(text);
  lark_process_message_bridge(message);
}

void purple_display_qrcode(PurpleAccount* account, std::string_view pairing_code, std::string_view qr_data,
                           std::string_view qr_terminal, ByteView png) {
  lark_message message = Record(account, LARK_MESSAGE_LOGIN);
  message.pairing_code = CopyText(pairing_code);
  message.pairing_qrdata = CopyText(qr_data);
  message.pairing_qrterminal = CopyText(qr_terminal);
  // Without an image blob stays null and blobsize 0.
  if (!png.empty()) {
    void* blob = std::malloc(png.size());
    if (blob == nullptr) throw std::bad_alloc();
    std::memcpy(blob, png.data(), png.size());
    message.blob = blob;
    message.blobsize = png.size();
  }
  lark_process_message_bridge(message);
}

void purple_pairing_succeeded(PurpleAccount* account) {
  lark_process_message_bridge(Record(account, LARK_MESSAGE_PAIRING_SUCCEEDED));
}

void purple_set_credentials(PurpleAccount* account, std::string_view credentials) {
  lark_message message = Record(account, LARK_MESSAGE_CREDENTIALS);
  message.text = CopyText(credentials);
  lark_process_message_bridge(message);
}

void purple_connected(PurpleAccount* account, std::string_view own_name) {
  lark_message message = Record(account, LARK_MESSAGE_CONNECTED);
  // An unknown own name is left null here, whereas purple_update_name passes an empty name on as
  // an empty string.
  if (!own_name.empty()) message.name = CopyText(own_name);
  lark_process_message_bridge(message);
}

void purple_update_name(PurpleAccount* account, std::string_view jid, std::string_view name) {
  lark_message message = Record(account, LARK_MESSAGE_NAME);
  message.remoteJid = CopyText(jid);
  message.name = CopyText(name);
  lark_process_message_bridge(message);
}

void purple_display_text_message(PurpleAccount* account, std::string_view chat, bool is_group, bool is_outgoing,
                                 std::string_view sender, std::optional<std::string_view> push_name,
                                 std::optional<std::string_view> message_id, int64_t timestamp, std::string_view text) {
  lark_message message = Record(account, LARK_MESSAGE_TEXT);
  message.remoteJid = CopyText(chat);
  message.isGroup = is_group ? 1 : 0;
  message.isOutgoing = is_outgoing ? 1 : 0;
  message.senderJid = CopyText(sender);
  // A missing push name or id stays null, while one that is present but empty becomes an empty
  // string, so the two remain distinct.
  if (push_name) message.name = CopyText(*push_name);
  if (message_id) message.messageId = CopyText(*message_id);
  message.timestamp = timestamp;
  message.text = CopyText(text);
  lark_process_message_bridge(message);
}

void purple_display_system_message(PurpleAccount* account, std::string_view chat, bool is_group,
                                   std::string_view text) {
  lark_message message = Record(account, LARK_MESSAGE_SYSTEM);
  message.remoteJid = CopyText(chat);
  message.isGroup = is_group ? 1 : 0;
  message.text = CopyText(text);
  lark_process_message_bridge(message);
}

}  // namespace kestrel::session
