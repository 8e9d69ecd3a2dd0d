/*
 * Tells the host which groups the account is in and who their members are. A host query is
 * answered at once from the client's cache, while a network attempt is queued behind it. A failed
 * attempt goes into the handler's participantRetries queue, and a single worker takes it from
 * there, waits out its delay and runs the next attempt. The group list is fetched in one attempt,
 * without retries. Participants are moved from LID to phone number before they are turned into
 * text, because the text step writes whatever address it finds.
 */
#include "session/group_queries.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "base/format.h"
#include "protocol/core/errors.h"
#include "protocol/groups/groups.h"
#include "session/group_records.h"
#include "session/handler.h"
#include "session/lid_to_pn.h"
#include "session/parse_jid.h"
#include "session/record_senders.h"

namespace kestrel::session {
namespace {

const types::JID kStatusBroadcast = types::NewJID("status", types::kBroadcastServer);

// calloc zeroes the array, so the extra slot is the terminating null: two texts take three slots.
// An empty list gives an array with just the terminator, not a null pointer.
char** CopyList(const std::vector<std::string>& texts) {
  auto** list = static_cast<char**>(std::calloc(texts.size() + 1, sizeof(char*)));
  if (list == nullptr) throw std::bad_alloc();
  for (size_t i = 0; i < texts.size(); ++i) list[i] = CopyText(texts[i]);
  return list;
}

// The service answered, but not with a group list. Anything else (a connection that broke or ended, a timeout) is
// the connection's own failure, which it reports and reconnects from by itself.
bool ServiceRefused(const Error& err) {
  return As<core::IQError>(err) != nullptr || As<core::ElementMissingError>(err) != nullptr;
}

}  // namespace

void groupChatParticipantsLidToPn(Handler& h, std::vector<types::GroupParticipant>& participants,
                                  std::string_view purpose) {
  for (auto& p : participants) {
    p.JID = lidToPn(h, p.JID, purpose);
    // An address still on the hidden-user server after the lookup takes the number from its
    // participant record; without one there, the LID stays.
    if (p.JID.Server == types::kHiddenUserServer && !p.PhoneNumber.Server.empty()) p.JID = p.PhoneNumber;
  }
}

std::vector<std::string> participant_texts(const std::vector<types::GroupParticipant>& participants) {
  std::vector<std::string> texts;
  texts.reserve(participants.size());
  for (const auto& p : participants) {
    // Empty addresses are skipped, so the result can be shorter than the input.
    if (!p.JID.IsEmpty()) texts.push_back(p.JID.ToNonAD().String());
  }
  return texts;
}

std::optional<std::vector<std::string>> cached_participant_texts(Handler& h, const types::JID& group,
                                                                 std::string_view purpose) {
  // A missing group client counts as an uncached group. Callers can tell that apart from a cached
  // group without members, which gives an empty list.
  auto cached = h.groups ? h.groups->CachedGroup(group) : nullptr;
  if (!cached) return std::nullopt;
  std::vector<types::GroupParticipant> participants;
  for (const auto& member : cached->Members) {
    // The cache supplies only addresses, so PhoneNumber stays empty here and a LID can be replaced
    // only through lidToPn.
    types::GroupParticipant p;
    p.JID = member;
    participants.push_back(std::move(p));
  }
  groupChatParticipantsLidToPn(h, participants, purpose);
  return participant_texts(participants);
}

void query_groups(Handler& h, const Context& ctx) {
  if (!h.groups) return;
  auto groups = h.groups->GetJoinedGroups(ctx);
  if (!groups) {
    // Ending the account for good on a connection failure would stop its reconnect, and hide why it failed.
    if (!ServiceRefused(groups.error())) {
      h.log->Warnf("Group list not fetched: %v", groups.error());
    } else {
      purple_error(h.account, Sprintf("Unable to get list of groups: %#v", groups.error()), true);
    }
    // The room list being filled ends either way.
    purple_update_group(h.account, "", "", {});
    return;
  }
  for (auto& group : *groups) {
    groupChatParticipantsLidToPn(h, group.Participants, "group chat query");
    purple_update_group(h.account, group.JID.ToNonAD().String(), group.Name, participant_texts(group.Participants));
  }
  // Sent after an empty group list too, so that the host's room list is closed.
  purple_update_group(h.account, "", "", {});
}

std::vector<std::string> query_group_participants_retry(Handler& h, const Context& ctx, const types::JID& group,
                                                        std::chrono::seconds delay, int limit, int attempt) {
  // Without a group client the attempt fails like a refused query and takes the same retry path.
  auto info = h.groups ? h.groups->GetGroupInfo(ctx, group) : Result<types::GroupInfo>(Fail(core::kErrClientIsNil));
  if (!info) {
    // The limit is the number of the last attempt: a query that starts at 0 with limit 10 is tried
    // at most eleven times, while one queued as attempt 1 with limit 1 runs once. A closing
    // handler schedules nothing more.
    const bool retry = attempt < limit && !h.closing();
    if (retry && !h.participantRetries.TrySend(GroupParticipantRetry{group, delay, limit, attempt + 1})) {
      h.log->Warnf("Dropping the participant query for %s: %d others are waiting.", group.String(),
                   kParticipantRetryQueueSize);
    }
    h.log->Infof("Cannot get group information due to %#v. %s", info.error(), retry ? "Retrying…" : "Giving up.");
    return {};
  }
  // The chat shows phone numbers where they are known, as the group list does.
  groupChatParticipantsLidToPn(h, info->Participants, "group chat participants query");
  auto texts = participant_texts(info->Participants);
  purple_update_group(h.account, group.ToNonAD().String(), info->Name, texts);
  if (attempt != 0) return {};
  return texts;
}

void run_participant_retries(Handler& h, const Context& ctx) {
  struct Due {
    std::chrono::steady_clock::time_point at;
    GroupParticipantRetry retry;
  };
  // Retries that wait out their delay are held here, so they take no place in the queue meanwhile.
  std::vector<Due> pending;
  while (!ctx.Done()) {
    const auto now = std::chrono::steady_clock::now();
    auto next =
        std::min_element(pending.begin(), pending.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
    // One due retry runs per pass, the earliest first, and the loop then starts again because the
    // attempt may have taken long enough for others to fall due.
    if (next != pending.end() && next->at <= now) {
      // Copied out first, because erase invalidates next.
      GroupParticipantRetry retry = next->retry;
      pending.erase(next);
      auto bounded = WithTimeout(ctx, kGroupQueryTimeout);
      RunGuarded(h.log, "group participants retry", [&] {
        query_group_participants_retry(h, bounded.first, retry.group, retry.delay, retry.limit, retry.attempt);
      });
      bounded.second();
      continue;
    }
    // Waits for a new retry, or until the earliest one is due.
    auto wait = WithTimeout(ctx, next == pending.end() ? std::chrono::hours(1) : next->at - now);
    // Coming back with nothing is normal: the earliest retry is due, the hour is over or ctx has
    // ended. The next pass finds out which.
    auto incoming = h.participantRetries.Receive(wait.first);
    wait.second();
    // The delay counts from the moment the worker takes the retry. Braced initialisers are
    // evaluated left to right, so the delay is read before incoming is moved from.
    if (incoming) pending.push_back(Due{std::chrono::steady_clock::now() + incoming->delay, std::move(*incoming)});
  }
}

char** query_group_participants(Handler& h, std::string_view group_text) {
  auto group = parseJID(group_text);
  if (!group) {
    purple_error(h.account,
                 Sprintf("Cannot get group information from invalid JID %s due to %#v.", group_text, group.error()),
                 true);
    return nullptr;
  }
  if (*group == kStatusBroadcast) return nullptr;
  // Started before the query is queued, so that a failed first attempt finds a worker for its
  // retry.
  h.start_participant_retries();
  const types::JID jid = *group;
  // The task runs after this call has returned, so it keeps its own copy of the address instead of
  // a reference to a local.
  h.Enqueue("query group participants", kGroupQueryTimeout, [jid](const HandlerPtr& self, const Context& ctx) {
    query_group_participants_retry(*self, ctx, jid, std::chrono::seconds(1), 10, 0);
  });
  // What the group list or an earlier query left in the client's cache, shown until the answer comes.
  auto cached = cached_participant_texts(h, jid, "group chat participants query");
  return cached ? CopyList(*cached) : nullptr;
}

}  // namespace kestrel::session
