#include "protocol/core/types/group_info.h"

namespace kestrel::types {

void GroupInfo::EachField(FieldWriter& w) const {
  w.Field("JID", JID)
      .Field("OwnerJID", OwnerJID)
      .Field("OwnerPN", OwnerPN)
      .Field("GroupName", static_cast<const GroupName&>(*this))
      .Field("GroupTopic", static_cast<const GroupTopic&>(*this))
      .Field("GroupLocked", static_cast<const GroupLocked&>(*this))
      .Field("GroupAnnounce", static_cast<const GroupAnnounce&>(*this))
      .Field("GroupEphemeral", static_cast<const GroupEphemeral&>(*this))
      .Field("GroupIncognito", static_cast<const GroupIncognito&>(*this))
      .Field("GroupParent", static_cast<const GroupParent&>(*this))
      .Field("GroupLinkedParent", static_cast<const GroupLinkedParent&>(*this))
      .Field("GroupIsDefaultSub", static_cast<const GroupIsDefaultSub&>(*this))
      .Field("GroupMembershipApprovalMode", static_cast<const GroupMembershipApprovalMode&>(*this))
      .Field("AddressingMode", AddressingMode)
      .Field("GroupCreated", GroupCreated)
      .Field("CreatorCountryCode", CreatorCountryCode)
      .Field("ParticipantVersionID", ParticipantVersionID)
      .Field("Participants", Participants)
      .Field("ParticipantCount", ParticipantCount)
      .Field("MemberAddMode", MemberAddMode)
      .Field("Suspended", Suspended);
}

}  // namespace kestrel::types
