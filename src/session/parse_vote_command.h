// "?vote POLL [OPTION…]" typed into a conversation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::session {

struct VoteCommand {
  bool is_vote = false;
  std::string poll_reference;    // a message id or part of the poll's name
  std::vector<int64_t> options;  // numbers as typed, counted from 1
  std::string error;             // set when the command is malformed
};

// Any text whose first field is not exactly "?vote" is no vote. Options are separated by blanks or commas.
VoteCommand parse_vote_command(std::string_view text);

// The text's fields between runs of Unicode white space.
std::vector<std::string_view> split_fields(std::string_view text);

}  // namespace kestrel::session
