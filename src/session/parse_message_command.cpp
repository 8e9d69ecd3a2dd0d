#include "session/parse_message_command.h"

#include "session/parse_vote_command.h"

namespace kestrel::session {

MessageCommand parse_message_command(std::string_view text) {
  MessageCommand command;
  const auto fields = split_fields(text);
  if (fields.empty()) return command;
  if (fields[0] == "?react") {
    command.kind = MessageCommandKind::kReact;
    if (fields.size() < 2) command.error = "usage is ?react ID [EMOJI]";
  } else if (fields[0] == "?edit") {
    command.kind = MessageCommandKind::kEdit;
    if (fields.size() < 3) command.error = "usage is ?edit ID TEXT";
  } else if (fields[0] == "?delete") {
    command.kind = MessageCommandKind::kDelete;
    // More words would most likely be a mistyped reference: nothing is deleted on a guess.
    if (fields.size() != 2) command.error = "usage is ?delete ID";
  } else {
    return command;
  }
  if (!command.error.empty()) return command;
  command.reference = std::string(fields[1]);
  if (fields.size() > 2) {
    // The fields are views into text: the rest runs from the third field's start to the last field's end.
    const char* begin = fields[2].data();
    const char* end = fields.back().data() + fields.back().size();
    command.text = std::string(begin, static_cast<size_t>(end - begin));
  }
  return command;
}

}  // namespace kestrel::session
