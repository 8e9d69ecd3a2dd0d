// The group list that fills the room list, and group participant queries with their retries.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "protocol/core/types/group_info.h"
#include "protocol/core/types/jid.h"

namespace kestrel::session {

class Handler;

// How long one group query of the host may take.
inline constexpr std::chrono::seconds kGroupQueryTimeout{60};
// Participant queries waiting for their next attempt; one more is dropped and logged.
inline constexpr size_t kParticipantRetryQueueSize = 64;

// A participant query's next attempt.
struct GroupParticipantRetry {
  types::JID group;
  std::chrono::seconds delay{1};
  int limit = 10;
  int attempt = 0;
};

// Replaces LID participants by their phone numbers: from the store, else from the participant record.
void groupChatParticipantsLidToPn(Handler& h, std::vector<types::GroupParticipant>& participants,
                                  std::string_view purpose);
// The text addresses (no agent, no device) of the participants.
std::vector<std::string> participant_texts(const std::vector<types::GroupParticipant>& participants);

// The members the client's cache holds for the group, by phone number where known; nothing when uncached.
std::optional<std::vector<std::string>> cached_participant_texts(Handler& h, const types::JID& group,
                                                                 std::string_view purpose);

// The group list task: one "group" record per group, then the final empty one.
void query_groups(Handler& h, const Context& ctx);

// One attempt; a failure schedules the next one while attempts are left. Success sends a "group" record. The
// participants are returned for attempt 0 only.
std::vector<std::string> query_group_participants_retry(Handler& h, const Context& ctx, const types::JID& group,
                                                        std::chrono::seconds delay, int limit, int attempt);

// The long-lived worker that runs the scheduled attempts when they are due, until ctx ends.
void run_participant_retries(Handler& h, const Context& ctx);

// The host's participant query, on the main loop: never waits for the network. It answers the participants the
// client already knows (null when none) and queues a query whose "group" record updates the open chat.
char** query_group_participants(Handler& h, std::string_view group_text);

}  // namespace kestrel::session
