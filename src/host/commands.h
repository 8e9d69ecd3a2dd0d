// The "?" commands typed into a conversation.
#ifndef KESTREL_HOST_COMMANDS_H
#define KESTREL_HOST_COMMANDS_H

#include <purple.h>

enum lark_command {
  LARK_COMMAND_NONE = 0,
  LARK_COMMAND_VERSIONS = 1,
  LARK_COMMAND_CONTACTS = 2,
  LARK_COMMAND_PARTICIPANTS = 3,
  LARK_COMMAND_PRESENCE = 4,
  LARK_COMMAND_LOGOUT = 5,
};

// The command a text begins with, or LARK_COMMAND_NONE for an ordinary message.
lark_command lark_parse_command(const char* text);

// Runs the command for the conversation with address who (a chat when chat is not null). 0 on success, so the host
// does not show the command as a sent message; below 0 on error.
int lark_execute_command(PurpleConnection* gc, const char* who, PurpleConvChat* chat, lark_command command,
                         const char* text);

#endif
