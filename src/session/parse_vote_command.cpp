/*
 * Recognises the vote command in typed text and turns it into a poll reference and option numbers.
 * split_fields cuts the text with the help of SpaceAt, then parse_vote_command reads the fields in
 * order and hands each option piece to ParseNumber. The fields are views into the caller's text,
 * while the returned command holds copies.
 */
#include "session/parse_vote_command.h"

#include <charconv>

#include "base/format.h"

namespace kestrel::session {

namespace {

// The length of the white-space character at the start of text, 0 when there is none.
size_t SpaceAt(std::string_view text) {
  // Reads the first byte unchecked, so text must not be empty. The casts matter: where char is
  // signed, a byte such as 0xC2 would be negative and match none of the tests.
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (text.size() >= 2 && c == 0xC2) {
    const auto d = static_cast<unsigned char>(text[1]);
    return d == 0x85 || d == 0xA0 ? 2 : 0;  // NEL, no-break space
  }
  if (text.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  const auto b2 = static_cast<unsigned char>(text[2]);
  if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  // U+2000 to U+200A, U+2028, U+2029 and U+202F. The zero-width space U+200B (E2 80 8B) is not
  // among them and stays part of a field.
  if (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
  if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// A decimal integer with an optional sign, nothing else.
bool ParseNumber(std::string_view text, int64_t& value) {
  // std::from_chars takes a minus but no plus, so one plus is removed here and "++3" is refused
  // below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "3x" converts without error but stops before the x, and a number too
  // large for int64_t sets ec.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    const size_t space = SpaceAt(text.substr(i));
    if (space == 0) {
      if (start == std::string_view::npos) start = i;
      // Stepping by bytes cannot split a UTF-8 character, as its continuation bytes never equal a
      // byte that starts a white-space sequence.
      ++i;
      continue;
    }
    // Within a run of white space start is already npos, so "a  b" gives two fields and no empty
    // one.
    if (start != std::string_view::npos) fields.push_back(text.substr(start, i - start));
    start = std::string_view::npos;
    i += space;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

VoteCommand parse_vote_command(std::string_view text) {
  VoteCommand command;
  const auto fields = split_fields(text);
  if (fields.empty() || fields[0] != "?vote") return command;
  // Set before the checks, so that a malformed vote still counts as a vote and carries its error.
  command.is_vote = true;
  if (fields.size() < 2) {
    command.error = "usage is ?vote ID [OPTION…]";
    return command;
  }
  command.poll_reference = std::string(fields[1]);
  // Joined with blanks and split again at blanks and commas: "1,3", "1, 3" and "1 3" all name options 1 and 3.
  for (size_t i = 2; i < fields.size(); ++i) {
    std::string_view rest = fields[i];
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Stray commas are skipped: "1,,3," gives 1 and 3.
      if (piece.empty()) continue;
      int64_t number = 0;
      if (!ParseNumber(piece, number)) {
        command.error = Sprintf("%s is not an option number", piece);
        // One bad piece voids the vote: "1,x" leaves no options, not a vote for 1.
        command.options.clear();
        return command;
      }
      command.options.push_back(number);
    }
  }
  return command;
}

}  // namespace kestrel::session
