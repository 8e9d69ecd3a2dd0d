#include "session/group_events.h"

#include "base/format.h"
#include "session/group_queries.h"
#include "session/group_records.h"
#include "session/handler.h"
#include "session/lid_to_pn.h"
#include "session/markup_escape.h"

namespace kestrel::session {
namespace {

int64_t UnixSeconds(types::Timestamp t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void handle_joined_group(Handler& h, const events::JoinedGroup& event) {
  auto participants = event.Participants;
  groupChatParticipantsLidToPn(h, participants, "joined group");
  purple_update_group(h.account, event.JID.ToNonAD().String(), event.Name, participant_texts(participants));
}

void handle_group_info(Handler& h, const events::GroupInfo& event) {
  const std::string group = event.JID.ToNonAD().String();
  const std::string sender =
      event.Sender ? lidToPn(h, *event.Sender, "group change").ToNonAD().String() : std::string();
  const int64_t when = UnixSeconds(event.Timestamp);
  // Names and topics come from other users; the chat shows them as markup.
  if (event.Name) {
    purple_display_group_system_message(h.account, group, sender, when,
                                        "changed the group name to: " + markup_escape(event.Name->Name));
  }
  if (event.Topic) {
    purple_display_group_system_message(h.account, group, sender, when,
                                        event.Topic->TopicDeleted
                                            ? std::string("deleted the group description")
                                            : "changed the group description to: " + markup_escape(event.Topic->Topic));
  }
  for (const auto& change : event.UnknownChanges)
    h.log->Infof("Unhandled change of group %s: %s", group, change.String());

  const bool members_changed = !event.Join.empty() || !event.Leave.empty();
  if (!members_changed && !event.Name) return;
  // The client's cache already holds the change; a group it does not know yet is asked for.
  auto cached = cached_participant_texts(h, event.JID, "group change");
  if (!cached) {
    // One attempt on the retry worker: this runs on the client's node handler, which must not wait for it.
    h.start_participant_retries();
    if (!h.participantRetries.TrySend(GroupParticipantRetry{event.JID, std::chrono::seconds(0), 1, 1})) {
      h.log->Warnf("Dropping the participant query for %s: %d others are waiting.", group, kParticipantRetryQueueSize);
    }
    return;
  }
  purple_update_group(h.account, group, event.Name ? event.Name->Name : std::string(), *cached);
}

}  // namespace kestrel::session
