// "?react REF [EMOJI]", "?edit REF TEXT" and "?delete REF" typed into a conversation.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::session {

enum class MessageCommandKind { kNone, kReact, kEdit, kDelete };

struct MessageCommand {
  MessageCommandKind kind = MessageCommandKind::kNone;
  std::string reference;  // a message id or part of the message's text
  std::string text;       // the reaction (empty takes it back) or the new text
  std::string error;      // set when the command is malformed
};

// Any text whose first field is not exactly one of the three commands is none. The text after the reference is
// kept as typed between its first and last field.
MessageCommand parse_message_command(std::string_view text);

}  // namespace kestrel::session
