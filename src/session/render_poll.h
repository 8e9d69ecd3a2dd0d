// Polls and poll votes as text.
#pragma once

#include <string>

#include "base/logger.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::session {

// "[POLL] name", the numbered options and how many answers one may choose. Options without a hash get the
// upper-case hexadecimal SHA-256 of their name, so that votes can be matched against the cached poll.
std::string render_poll(WAWebProtobufsE2E::PollCreationMessage& poll);

// "voted in poll „name“ for „A“, „B“ and „C“." with the options whose hashes the vote selects; cached is the
// content the poll was cached with, for the warning about a hash that matches no option.
std::string render_poll_vote(const WAWebProtobufsE2E::PollCreationMessage& poll,
                             const WAWebProtobufsE2E::PollVoteMessage& vote, const WAWebProtobufsE2E::Message& cached,
                             Logger& log);

}  // namespace kestrel::session
