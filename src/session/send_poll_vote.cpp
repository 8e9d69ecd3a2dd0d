/*
 * Turns the option numbers typed by the user into a vote in a cached poll. The numbers become
 * option names, which go with the poll's own message info to BuildPollVote, and the result is sent
 * to the chat. Each failed check tells its reason and returns before anything is sent.
 */
#include "session/send_poll_vote.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "session/handler.h"
#include "session/lookup_cached.h"
#include "session/record_senders.h"

namespace kestrel::session {

namespace {

// The poll's message as it arrived.
types::MessageInfo PollInfo(const Handler& h, const CachedMessage& entry) {
  types::MessageInfo info;
  // Fills just the base part of the info; the id and the time are then taken from the cache entry.
  static_cast<types::MessageSource&>(info) = cached_message_source(h, entry);
  info.ID = entry.ID;
  info.Timestamp = entry.Timestamp.Time;
  return info;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    // The caller's format supplies the outermost quotes, so A and B come out as „A“, „B“.
    if (!joined.empty()) joined += "“, „";
    joined += name;
  }
  return joined;
}

}  // namespace

bool send_poll_vote(Handler& h, const Context& ctx, const types::JID& chat, bool is_group,
                    std::string_view poll_reference, const std::vector<int64_t>& options) {
  const std::string chat_text = chat.ToNonAD().String();
  auto tell = [&](const std::string& text) { purple_display_system_message(h.account, chat_text, is_group, text); };

  const auto entry = lookup_cached_poll(h, chat, poll_reference);
  // The pointer reaches into the entry's message, so the entry has to live as long as the poll is
  // used.
  const auto* poll = entry ? PollOf(entry->Message) : nullptr;
  if (poll == nullptr) {
    tell("Unable to vote: Poll not found in cache.");
    return false;
  }
  std::vector<int64_t> chosen;
  std::vector<std::string> names;
  for (int64_t number : options) {
    // Numbers count from 1: with three options, 0 and 4 are refused and 3 reads index 2. One bad
    // number refuses the whole vote.
    if (number < 1 || number > poll->options_size()) {
      tell(Sprintf("Unable to vote: The poll has no option %d.", number));
      return false;
    }
    if (std::find(chosen.begin(), chosen.end(), number) != chosen.end()) continue;
    chosen.push_back(number);
    names.push_back(poll->options(static_cast<int>(number - 1)).optionname());
  }
  const uint32_t allowed = poll->selectableoptionscount();
  // A limit of 0 means no limit. Repeats are already dropped, so "2 2" is one answer.
  if (allowed != 0 && allowed < names.size()) {
    tell(Sprintf("Unable to vote: The poll allows up to %d answers.", allowed));
    return false;
  }
  if (!h.users) {
    tell("Unable to vote: message secrets are not available");
    return false;
  }
  auto vote = h.users->secrets.BuildPollVote(ctx, PollInfo(h, *entry), names);
  if (!vote) {
    tell(Sprintf("Unable to vote: %v", vote.error()));
    return false;
  }
  if (auto sent = send_content(h.outgoing, ctx, chat, *vote); !sent) {
    tell(Sprintf("Error sending vote: %v", sent.error()));
    return false;
  }
  if (names.empty()) {
    tell(Sprintf("Removed your vote in poll „%s“.", poll->name()));
  } else {
    tell(Sprintf("Voted in poll „%s“ for „%s“.", poll->name(), JoinNames(names)));
  }
  return true;
}

}  // namespace kestrel::session
