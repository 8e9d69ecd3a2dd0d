// The "?" commands typed into a conversation.
#include "host/commands.h"

#include <string.h>

#include "host/buddy_presence.h"
#include "host/callback_guard.h"
#include "host/group_chats.h"
#include "host/settings_snapshot.h"
#include "session/lark_options.h"
#include "session/lark_session.h"

namespace {

struct CommandWord {
  const char* word;
  lark_command command;
};

// Longer words first, so that a word that begins another never hides it.
constexpr CommandWord kCommands[] = {
    {"?participants", LARK_COMMAND_PARTICIPANTS}, {"?versions", LARK_COMMAND_VERSIONS},
    {"?contacts", LARK_COMMAND_CONTACTS},         {"?presence", LARK_COMMAND_PRESENCE},
    {"?members", LARK_COMMAND_PARTICIPANTS},      {"?logout", LARK_COMMAND_LOGOUT},
};

// Must match its entry in kCommands: SetPresenceOverride skips this many characters of a text that
// lark_parse_command matched against that entry.
constexpr char kPresenceWord[] = "?presence";

// Keeps a null pointer from reaching a "%s", for which C defines no result.
const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

// Null when the host offers no info table or lacks the key; the text stays the host's.
const char* UiInfo(const char* key) {
  GHashTable* info = purple_core_get_ui_info();
  return info != nullptr ? static_cast<const char*>(g_hash_table_lookup(info, key)) : nullptr;
}

// Answers in the conversation window alone: the line is written locally and is not handed to the
// session. The first version triple is fixed in the call, the second is read from the running
// libpurple, so the two can differ.
void WriteVersions(PurpleAccount* account, const char* who, PurpleConvChat* chat) {
  PurplePlugin* prpl = purple_find_prpl(purple_account_get_protocol_id(account));
  const char* version = prpl != nullptr ? purple_plugin_get_version(prpl) : nullptr;
  char* line = g_strdup_printf(
      "This is %s %s built against purple %d.%d.%d running on purple %d.%d.%d. Host application is %s %s.",
      "prpl-vireo-kestrel", OrNull(version), 2, 14, 14, static_cast<int>(purple_major_version),
      static_cast<int>(purple_minor_version), static_cast<int>(purple_micro_version), OrNull(UiInfo("name")),
      OrNull(UiInfo("version")));
  auto flags = static_cast<PurpleMessageFlags>(PURPLE_MESSAGE_RECV | PURPLE_MESSAGE_NO_LOG);
  if (chat != nullptr) {
    purple_conv_chat_write(chat, who, line, flags, time(nullptr));
  } else {
    PurpleConversation* conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, who, account);
    // An IM may have no open conversation yet, and the write needs one.
    if (conv == nullptr) conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account, who);
    purple_conv_im_write(purple_conversation_get_im_data(conv), who, line, flags, time(nullptr));
  }
  g_free(line);
}

// Needs a chat to fill, so in an IM the command fails with -1. The session's list can be freed
// right after the fill, as libpurple copies the names it adds.
int QueryParticipants(PurpleAccount* account, const char* who, PurpleConvChat* chat) {
  if (who == nullptr || chat == nullptr) {
    purple_debug_warning("kestrel",
                         "Trying to execute command ?participants with incomplete data. who: %s, conv_chat: %p\n",
                         OrNull(who), static_cast<void*>(chat));
    return -1;
  }
  char** participants = lark_session_query_group_participants(account, who);
  lark_chat_set_participants(chat, participants);
  g_strfreev(participants);
  return 0;
}

// The value is the text right after the command word: "?presence available" (with a blank) removes the override.
void SetPresenceOverride(PurpleAccount* account, const char* text) {
  // "?presenceunavailable" leaves "unavailable" and sets the override; a bare "?presence" leaves
  // nothing and removes it.
  const char* value = text + strlen(kPresenceWord);
  if (strcmp(value, "available") == 0 || strcmp(value, "unavailable") == 0) {
    purple_account_set_string(account, LARK_PRESENCE_OVERRIDE_KEY, value);
  } else {
    purple_account_remove_setting(account, LARK_PRESENCE_OVERRIDE_KEY);
  }
  // Session threads read the override from the snapshot.
  kestrel::host::GuardedVoid("settings refresh", [&] { kestrel::host::RefreshSettings(account); });
  // Comes last, as it reads the setting changed above; the null status makes the account's active
  // status count once no override is left.
  lark_set_presence(account, nullptr);
}

}  // namespace

// Compares beginnings only, and with case: "?logout now" is a logout, "?Logout" an ordinary
// message. The first matching entry wins.
lark_command lark_parse_command(const char* text) {
  if (text == nullptr || text[0] != '?') return LARK_COMMAND_NONE;
  for (const CommandWord& entry : kCommands) {
    if (strncmp(text, entry.word, strlen(entry.word)) == 0) return entry.command;
  }
  return LARK_COMMAND_NONE;
}

// The text must be the one that gave the command, since the presence branch steps over the command
// word in it.
int lark_execute_command(PurpleConnection* gc, const char* who, PurpleConvChat* chat, lark_command command,
                         const char* text) {
  PurpleAccount* account = purple_connection_get_account(gc);
  switch (command) {
    case LARK_COMMAND_VERSIONS:
      WriteVersions(account, who, chat);
      return 0;
    case LARK_COMMAND_CONTACTS:
      lark_session_get_contacts(account, 1);
      return 0;
    case LARK_COMMAND_PARTICIPANTS:
      return QueryParticipants(account, who, chat);
    case LARK_COMMAND_PRESENCE:
      SetPresenceOverride(account, text);
      return 0;
    case LARK_COMMAND_LOGOUT:
      lark_session_logout(account);
      return 0;
    case LARK_COMMAND_NONE:
      break;
  }
  return -1;
}
