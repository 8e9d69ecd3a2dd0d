#include "session/prepare_reply.h"

#include <vector>

#include "session/handler.h"
#include "session/message_cache.h"

namespace kestrel::session {

namespace {

// Split at every single blank, so that two blanks in a row give an empty piece.
std::vector<std::string_view> SplitAtBlanks(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t blank = text.find(' '); blank != std::string_view::npos; blank = text.find(' ', start)) {
    pieces.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

PreparedReply prepare_reply(const MessageCache& cache, const types::JID& chat, std::string_view text) {
  PreparedReply reply;
  const auto pieces = SplitAtBlanks(text);
  if (pieces.size() < 3 || (pieces[0] != "?reply" && pieces[0] != "?r")) {
    reply.text = std::string(text);
    return reply;
  }
  reply.is_reply = true;
  const std::string_view reference = pieces[1];
  reply.quoted = cache.FindByID(reference);
  if (!reply.quoted) reply.quoted = cache.FindBySubstring(chat, reference);
  // Everything after the reference as typed, blanks included.
  reply.text = std::string(text.substr(pieces[0].size() + 1 + reference.size() + 1));
  return reply;
}

PreparedReply prepare_reply(Handler& h, const types::JID& chat, std::string_view text) {
  return prepare_reply(h.cachedMessages, chat, text);
}

}  // namespace kestrel::session
