// Group events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/core/binary/node.h"
#include "protocol/core/types/group_info.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/record_format.h"
#include "protocol/core/types/timestamp.h"

namespace kestrel::events {

struct GroupInfo {
  types::JID JID;
  std::string Notify;
  std::optional<types::JID> Sender;
  std::optional<types::JID> SenderPN;
  types::Timestamp Timestamp;
  std::optional<types::GroupName> Name;
  std::optional<types::GroupTopic> Topic;
  std::optional<types::GroupLocked> Locked;
  std::optional<types::GroupAnnounce> Announce;
  std::optional<types::GroupEphemeral> Ephemeral;
  std::optional<types::GroupMembershipApprovalMode> MembershipApprovalMode;
  std::optional<types::GroupDelete> Delete;
  std::optional<types::GroupLinkChange> Link;
  std::optional<types::GroupLinkChange> Unlink;
  std::optional<std::string> NewInviteLink;
  std::string PrevParticipantVersionID;
  std::string ParticipantVersionID;
  std::string JoinReason;
  std::vector<types::JID> Join;
  std::vector<types::JID> Leave;
  std::vector<types::JID> Promote;
  std::vector<types::JID> Demote;
  bool Suspended = false;
  bool Unsuspended = false;
  std::vector<binary::Node> UnknownChanges;

  void EachField(FieldWriter& w) const;
  static constexpr std::string_view kTypeName = "events.GroupInfo";
};

struct JoinedGroup : types::GroupInfo {
  std::string Reason;
  std::string Type;
  std::string CreateKey;
  std::optional<types::JID> Sender;
  std::optional<types::JID> SenderPN;
  std::string Notify;

  void EachField(FieldWriter& w) const {
    w.Field("Reason", Reason)
        .Field("Type", Type)
        .Field("CreateKey", CreateKey)
        .Field("Sender", Sender)
        .Field("SenderPN", SenderPN)
        .Field("Notify", Notify)
        .Field("GroupInfo", static_cast<const types::GroupInfo&>(*this));
  }
  static constexpr std::string_view kTypeName = "events.JoinedGroup";
};

}  // namespace kestrel::events
