/*
 * Turns one session record into libpurple calls on the main loop, choosing the handler by record
 * type. A login spans several records: the linking dialog opens, closes again on pairing,
 * connection, error or disconnect, and the connection completes either at once or when the contact
 * list ends. Groups are asked for only after that list. Handlers may take the blob out of the
 * record or end the connection, so the caller must check the connection again afterwards and
 * release what is left.
 */
#include "host/process_message.h"

#include "host/buddy_presence.h"
#include "host/connection_data.h"
#include "host/host_kind.h"
#include "host/linking_dialog.h"
#include "host/record_handlers.h"
#include "session/lark_options.h"
#include "session/lark_session.h"

namespace {

// Indexed by record type, so the order must follow the enum. The assertion below catches a missing
// or extra name, but not two swapped ones, which would only mislabel the log.
constexpr const char* kTypeNames[] = {
    "none",   "error", "log",      "login",  "pairing_succeeded", "credentials", "connected",  "disconnected",
    "system", "name",  "presence", "typing", "typing_stopped",    "text",        "attachment", "profile_picture",
    "group",
};
static_assert(sizeof kTypeNames / sizeof kTypeNames[0] == LARK_MESSAGE_TYPE_MAX + 1);

const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

// Indexes kTypeNames unchecked, so it may run only after the range check in lark_process_message.
void LogRecord(const lark_message* message) {
  // Credentials select the device; they stay out of the log like any other secret.
  const char* text = message->msgtype == LARK_MESSAGE_CREDENTIALS ? "[redacted]" : OrNull(message->text);
  purple_debug_info("kestrel",
                    "recieved %s (subtype %d) for account %p remote %s (isGroup %d) sender %s (alias %s, isOutgoing "
                    "%d) sent %li: %s\n",
                    kTypeNames[message->msgtype], message->subtype, static_cast<void*>(message->account),
                    OrNull(message->remoteJid), message->isGroup, OrNull(message->senderJid), OrNull(message->name),
                    message->isOutgoing, static_cast<long>(message->timestamp), text);
}

// With a connection made at 1000, a record from 999 is old and one from 1000 is not. Old records
// are still shown unless the user turned discarding on, and without connection data nothing counts
// as old.
bool IsOldMessage(PurpleConnection* gc, const lark_message* message) {
  auto* data = static_cast<lark_connection_data*>(purple_connection_get_protocol_data(gc));
  if (data == nullptr || message->timestamp >= data->connected_at) return false;
  if (!purple_account_get_bool(message->account, LARK_DISCARD_OLD_MESSAGES_OPTION, FALSE)) return false;
  purple_debug_info("kestrel", "This message is older than the connection.\n");
  return true;
}

void HandleError(PurpleConnection* gc, const lark_message* message) {
  // libpurple treats a network error as temporary, so a host may reconnect by itself; the other
  // reason is fatal and leaves the account off until the user acts.
  PurpleConnectionError reason =
      message->subtype != 0 ? PURPLE_CONNECTION_ERROR_OTHER_ERROR : PURPLE_CONNECTION_ERROR_NETWORK_ERROR;
  purple_connection_error_reason(gc, reason, message->text != nullptr ? message->text : "");
  lark_close_linking_dialog(message->account);
}

// The credentials are kept both as an account setting and as the password. BitlBee makes a new
// libpurple account at every login, so a setting alone would be lost there; the signal hands it
// the password to keep.
void StoreCredentials(const lark_message* message) {
  PurpleAccount* account = message->account;
  purple_account_set_string(account, LARK_CREDENTIALS_KEY, message->text);
  purple_account_set_password(account, message->text);
  purple_signal_emit(purple_accounts_get_handle(), "bitlbee-set-account-password", account, message->text);
}

void HandleConnected(PurpleConnection* gc, const lark_message* message) {
  lark_close_linking_dialog(message->account);
  // Hosts label the user's own lines by the connection's display name (Finch always, Pidgin without an account
  // alias): the own push name, not the raw address.
  if (message->name != nullptr && *message->name != '\0') purple_connection_set_display_name(gc, message->name);
  if (purple_account_get_bool(message->account, LARK_REQUEST_CONTACTS_AFTER_LOGIN_OPTION, TRUE)) {
    lark_session_get_contacts(message->account, 0);  // its final "name" record completes the connection
  } else {
    lark_connection_completed(gc);
  }
}

// A record with an address is one contact; one without marks the end of the list and completes the
// login.
void HandleName(PurpleConnection* gc, const lark_message* message) {
  if (message->remoteJid != nullptr) {
    lark_ensure_buddy_in_blist(message->account, message->remoteJid, message->name);
    return;
  }
  lark_connection_completed(gc);
  // BitlBee prints a host room list into its control channel; there the groups only fill the buddy list.
  if (lark_host_is_bitlbee()) {
    lark_session_query_groups(message->account);
  } else {
    lark_roomlist_get_list(gc);
  }
}

void DisplayText(const lark_message* message, PurpleMessageFlags flags) {
  lark_display_text_message(message->account, message->senderJid, message->remoteJid, message->text,
                            static_cast<time_t>(message->timestamp), message->isGroup, message->isOutgoing,
                            message->name, flags, message->messageId);
}

}  // namespace

// Reached straight from HandleConnected when contacts are not requested, otherwise from HandleName
// after the last contact, so that both buddy loops also cover buddies that were just added.
void lark_connection_completed(PurpleConnection* gc) {
  PurpleAccount* account = purple_connection_get_account(gc);
  purple_connection_set_state(gc, PURPLE_CONNECTED);
  lark_for_all_buddies(account, lark_assume_buddy_away, nullptr);
  lark_set_presence(account, nullptr);
  lark_for_all_buddies(account, lark_request_profile_picture, nullptr);
}

void lark_process_message(lark_message* message) {
  if (message->msgtype < 0 || message->msgtype > LARK_MESSAGE_TYPE_MAX) {
    purple_debug_warning("kestrel", "recieved invalid message type %d.\n", message->msgtype);
    return;
  }
  LogRecord(message);
  // Must come before the age check, which would take a zero timestamp for a very old message and
  // might discard it.
  if (message->timestamp == 0) message->timestamp = time(nullptr);
  PurpleConnection* gc = purple_account_get_connection(message->account);
  switch (message->msgtype) {
    case LARK_MESSAGE_ERROR:
      HandleError(gc, message);
      break;
    case LARK_MESSAGE_LOGIN:
      lark_show_linking_dialog(gc, message);
      break;
    case LARK_MESSAGE_PAIRING_SUCCEEDED:
      lark_close_linking_dialog(message->account);
      break;
    case LARK_MESSAGE_CREDENTIALS:
      StoreCredentials(message);
      break;
    case LARK_MESSAGE_CONNECTED:
      HandleConnected(gc, message);
      break;
    case LARK_MESSAGE_DISCONNECTED:
      // A live connection in the disconnected state can never be disconnected again (libpurple refuses, and its
      // quit loops forever), so the connection ends the way libpurple ends one.
      lark_close_linking_dialog(message->account);
      // This destroys the connection, so gc must not be used afterwards.
      purple_account_disconnect(message->account);
      break;
    case LARK_MESSAGE_SYSTEM:
      // System lines skip the age check that texts and attachments go through, so a notice is not
      // discarded for its date.
      DisplayText(message, PURPLE_MESSAGE_SYSTEM);
      break;
    case LARK_MESSAGE_NAME:
      HandleName(gc, message);
      break;
    case LARK_MESSAGE_PRESENCE:
      lark_handle_presence(message->account, message->remoteJid, message->subtype != 0,
                           static_cast<time_t>(message->timestamp));
      break;
    case LARK_MESSAGE_TYPING:
      // A timeout of 0 sets no expiry: the typing state stays until a "typing_stopped" record
      // clears it.
      if (message->remoteJid != nullptr) serv_got_typing(gc, message->remoteJid, 0, PURPLE_TYPING);
      break;
    case LARK_MESSAGE_TYPING_STOPPED:
      if (message->remoteJid != nullptr) serv_got_typing_stopped(gc, message->remoteJid);
      break;
    case LARK_MESSAGE_TEXT:
      if (!IsOldMessage(gc, message)) DisplayText(message, static_cast<PurpleMessageFlags>(0));
      break;
    case LARK_MESSAGE_ATTACHMENT:
      if (!IsOldMessage(gc, message)) lark_handle_attachment(gc, message);
      break;
    case LARK_MESSAGE_PROFILE_PICTURE:
      lark_handle_profile_picture(gc, message);
      break;
    case LARK_MESSAGE_GROUP:
      lark_handle_group(gc, message);
      break;
    default:  // "none" and "log"
      purple_debug_info("kestrel", "Handling this message type is not implemented.\n");
      // Setting the blob to null keeps ReleaseMessage from freeing it a second time.
      g_free(message->blob);
      message->blob = nullptr;
      break;
  }
}
