// Group metadata records, filled from "group" nodes by the group queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "protocol/core/types/record_format.h"
#include "protocol/core/types/timestamp.h"

namespace kestrel::types {

struct GroupName {
  std::string Name;
  Timestamp NameSetAt;
  JID NameSetBy;
  JID NameSetByPN;

  void EachField(FieldWriter& w) const {
    w.Field("Name", Name).Field("NameSetAt", NameSetAt).Field("NameSetBy", NameSetBy).Field("NameSetByPN", NameSetByPN);
  }
  friend bool operator==(const GroupName&, const GroupName&) = default;
  static constexpr std::string_view kTypeName = "types.GroupName";
};

struct GroupTopic {
  std::string Topic;
  std::string TopicID;
  Timestamp TopicSetAt;
  JID TopicSetBy;
  JID TopicSetByPN;
  bool TopicDeleted = false;

  void EachField(FieldWriter& w) const {
    w.Field("Topic", Topic)
        .Field("TopicID", TopicID)
        .Field("TopicSetAt", TopicSetAt)
        .Field("TopicSetBy", TopicSetBy)
        .Field("TopicSetByPN", TopicSetByPN)
        .Field("TopicDeleted", TopicDeleted);
  }
  friend bool operator==(const GroupTopic&, const GroupTopic&) = default;
  static constexpr std::string_view kTypeName = "types.GroupTopic";
};

struct GroupLocked {
  bool IsLocked = false;
  void EachField(FieldWriter& w) const { w.Field("IsLocked", IsLocked); }
  friend bool operator==(const GroupLocked&, const GroupLocked&) = default;
  static constexpr std::string_view kTypeName = "types.GroupLocked";
};

struct GroupAnnounce {
  bool IsAnnounce = false;
  std::string AnnounceVersionID;
  void EachField(FieldWriter& w) const {
    w.Field("IsAnnounce", IsAnnounce).Field("AnnounceVersionID", AnnounceVersionID);
  }
  friend bool operator==(const GroupAnnounce&, const GroupAnnounce&) = default;
  static constexpr std::string_view kTypeName = "types.GroupAnnounce";
};

struct GroupEphemeral {
  bool IsEphemeral = false;
  uint32_t DisappearingTimer = 0;
  void EachField(FieldWriter& w) const {
    w.Field("IsEphemeral", IsEphemeral).Field("DisappearingTimer", DisappearingTimer);
  }
  friend bool operator==(const GroupEphemeral&, const GroupEphemeral&) = default;
  static constexpr std::string_view kTypeName = "types.GroupEphemeral";
};

struct GroupIncognito {
  bool IsIncognito = false;
  void EachField(FieldWriter& w) const { w.Field("IsIncognito", IsIncognito); }
  friend bool operator==(const GroupIncognito&, const GroupIncognito&) = default;
  static constexpr std::string_view kTypeName = "types.GroupIncognito";
};

struct GroupParent {
  bool IsParent = false;
  std::string DefaultMembershipApprovalMode;
  void EachField(FieldWriter& w) const {
    w.Field("IsParent", IsParent).Field("DefaultMembershipApprovalMode", DefaultMembershipApprovalMode);
  }
  friend bool operator==(const GroupParent&, const GroupParent&) = default;
  static constexpr std::string_view kTypeName = "types.GroupParent";
};

struct GroupLinkedParent {
  JID LinkedParentJID;
  void EachField(FieldWriter& w) const { w.Field("LinkedParentJID", LinkedParentJID); }
  friend bool operator==(const GroupLinkedParent&, const GroupLinkedParent&) = default;
  static constexpr std::string_view kTypeName = "types.GroupLinkedParent";
};

struct GroupIsDefaultSub {
  bool IsDefaultSubGroup = false;
  void EachField(FieldWriter& w) const { w.Field("IsDefaultSubGroup", IsDefaultSubGroup); }
  friend bool operator==(const GroupIsDefaultSub&, const GroupIsDefaultSub&) = default;
  static constexpr std::string_view kTypeName = "types.GroupIsDefaultSub";
};

struct GroupMembershipApprovalMode {
  bool IsJoinApprovalRequired = false;
  void EachField(FieldWriter& w) const { w.Field("IsJoinApprovalRequired", IsJoinApprovalRequired); }
  friend bool operator==(const GroupMembershipApprovalMode&, const GroupMembershipApprovalMode&) = default;
  static constexpr std::string_view kTypeName = "types.GroupMembershipApprovalMode";
};

struct GroupParticipantAddRequest {
  std::string Code;
  Timestamp Expiration;
  void EachField(FieldWriter& w) const { w.Field("Code", Code).Field("Expiration", Expiration); }
  friend bool operator==(const GroupParticipantAddRequest&, const GroupParticipantAddRequest&) = default;
  static constexpr std::string_view kTypeName = "types.GroupParticipantAddRequest";
};

struct GroupParticipant {
  types::JID JID;
  types::JID PhoneNumber;
  types::JID LID;
  bool IsAdmin = false;
  bool IsSuperAdmin = false;
  std::string DisplayName;
  int Error = 0;
  std::optional<GroupParticipantAddRequest> AddRequest;

  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("PhoneNumber", PhoneNumber)
        .Field("LID", LID)
        .Field("IsAdmin", IsAdmin)
        .Field("IsSuperAdmin", IsSuperAdmin)
        .Field("DisplayName", DisplayName)
        .Field("Error", Error)
        .Field("AddRequest", AddRequest);
  }
  friend bool operator==(const GroupParticipant&, const GroupParticipant&) = default;
  static constexpr std::string_view kTypeName = "types.GroupParticipant";
};

struct GroupInfo : GroupName,
                   GroupTopic,
                   GroupLocked,
                   GroupAnnounce,
                   GroupEphemeral,
                   GroupIncognito,
                   GroupParent,
                   GroupLinkedParent,
                   GroupIsDefaultSub,
                   GroupMembershipApprovalMode {
  types::JID JID;
  types::JID OwnerJID;
  types::JID OwnerPN;
  types::AddressingMode AddressingMode;
  Timestamp GroupCreated;
  std::string CreatorCountryCode;
  std::string ParticipantVersionID;
  std::vector<GroupParticipant> Participants;
  int ParticipantCount = 0;
  std::string MemberAddMode;
  bool Suspended = false;

  void EachField(FieldWriter& w) const;
  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
  static constexpr std::string_view kTypeName = "types.GroupInfo";
};

struct GroupLinkTarget : GroupName, GroupIsDefaultSub {
  types::JID JID;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID)
        .Field("GroupName", static_cast<const GroupName&>(*this))
        .Field("GroupIsDefaultSub", static_cast<const GroupIsDefaultSub&>(*this));
  }
  friend bool operator==(const GroupLinkTarget&, const GroupLinkTarget&) = default;
  static constexpr std::string_view kTypeName = "types.GroupLinkTarget";
};

struct GroupLinkChange {
  std::string Type;
  std::string UnlinkReason;
  GroupLinkTarget Group;
  void EachField(FieldWriter& w) const {
    w.Field("Type", Type).Field("UnlinkReason", UnlinkReason).Field("Group", Group);
  }
  friend bool operator==(const GroupLinkChange&, const GroupLinkChange&) = default;
  static constexpr std::string_view kTypeName = "types.GroupLinkChange";
};

struct GroupDelete {
  bool Deleted = false;
  std::string DeleteReason;
  void EachField(FieldWriter& w) const { w.Field("Deleted", Deleted).Field("DeleteReason", DeleteReason); }
  friend bool operator==(const GroupDelete&, const GroupDelete&) = default;
  static constexpr std::string_view kTypeName = "types.GroupDelete";
};

}  // namespace kestrel::types
