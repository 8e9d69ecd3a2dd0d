#include "protocol/core/types/events/group.h"

namespace kestrel::events {

void GroupInfo::EachField(FieldWriter& w) const {
  w.Field("JID", JID)
      .Field("Notify", Notify)
      .Field("Sender", Sender)
      .Field("SenderPN", SenderPN)
      .Field("Timestamp", Timestamp)
      .Field("Name", Name)
      .Field("Topic", Topic)
      .Field("Locked", Locked)
      .Field("Announce", Announce)
      .Field("Ephemeral", Ephemeral)
      .Field("MembershipApprovalMode", MembershipApprovalMode)
      .Field("Delete", Delete)
      .Field("Link", Link)
      .Field("Unlink", Unlink)
      .Field("NewInviteLink", NewInviteLink)
      .Field("PrevParticipantVersionID", PrevParticipantVersionID)
      .Field("ParticipantVersionID", ParticipantVersionID)
      .Field("JoinReason", JoinReason)
      .Field("Join", Join)
      .Field("Leave", Leave)
      .Field("Promote", Promote)
      .Field("Demote", Demote)
      .Field("Suspended", Suspended)
      .Field("Unsuspended", Unsuspended)
      .Field("UnknownChanges", UnknownChanges);
}

}  // namespace kestrel::events
