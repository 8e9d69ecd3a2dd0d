#include "protocol/groups/group_node.h"

#include "protocol/core/binary/attr_utility.h"

namespace kestrel::groups {

std::optional<std::string> ContentText(const binary::Node& node) {
  if (const auto* bytes = std::get_if<Bytes>(&node.Content)) return std::string(bytes->begin(), bytes->end());
  if (const auto* text = std::get_if<std::string>(&node.Content)) return *text;
  return std::nullopt;
}

types::GroupParticipant parseParticipant(const binary::Node& node, binary::AttrUtility& ag) {
  types::GroupParticipant p;
  p.JID = ag.JID("jid");
  if (p.JID.Server == types::kHiddenUserServer) {
    p.LID = p.JID;
    p.PhoneNumber = ag.OptionalJIDOrEmpty("phone_number");
  } else if (p.JID.Server == types::kDefaultUserServer) {
    p.PhoneNumber = p.JID;
    p.LID = ag.OptionalJIDOrEmpty("lid");
  }
  const std::string type = ag.OptionalString("type");
  p.IsAdmin = type == "admin" || type == "superadmin";
  p.IsSuperAdmin = type == "superadmin";
  p.DisplayName = ag.OptionalString("display_name");
  p.Error = static_cast<int>(ag.OptionalInt("error"));
  if (p.Error != 0) {
    if (const binary::Node* add = node.FindChildByTag({"add_request"})) {
      auto aag = add->AttrGetter();
      types::GroupParticipantAddRequest request;
      request.Code = aag.String("code");
      request.Expiration = aag.UnixTime("expiration");
      ag.Errors.insert(ag.Errors.end(), aag.Errors.begin(), aag.Errors.end());
      p.AddRequest = std::move(request);
    }
  }
  return p;
}

Result<types::GroupLinkTarget> parseGroupLinkTarget(const binary::Node& node) {
  auto ag = node.AttrGetter();
  types::GroupLinkTarget target;
  if (auto jid = ag.OptionalJID("jid")) {
    target.JID = *jid;
  } else {
    target.JID = types::NewJID(ag.String("id"), types::kGroupServer);
  }
  target.Name = ag.OptionalString("subject");
  target.NameSetAt = ag.OptionalUnixTime("s_t");
  target.IsDefaultSubGroup = node.FindChildByTag({"default_sub_group"}) != nullptr;
  if (!ag.OK()) return Fail(*ag.Error());
  return target;
}

ParsedGroup parseGroupNode(const binary::Node& node, Logger& log) {
  ParsedGroup out;
  types::GroupInfo& g = out.Info;
  auto ag = node.AttrGetter();
  g.JID = types::NewJID(ag.String("id"), types::kGroupServer);
  g.OwnerJID = ag.OptionalJIDOrEmpty("creator");
  g.OwnerPN = ag.OptionalJIDOrEmpty("creator_pn");
  g.Name = ag.OptionalString("subject");
  g.NameSetAt = ag.OptionalUnixTime("s_t");
  g.NameSetBy = ag.OptionalJIDOrEmpty("s_o");
  g.NameSetByPN = ag.OptionalJIDOrEmpty("s_o_pn");
  g.AnnounceVersionID = ag.OptionalString("a_v_id");
  g.AddressingMode = ag.OptionalString("addressing_mode");
  g.GroupCreated = ag.OptionalUnixTime("creation");
  g.CreatorCountryCode = ag.OptionalString("creator_country_code");
  g.ParticipantVersionID = ag.OptionalString("p_v_id");
  g.ParticipantCount = static_cast<int>(ag.OptionalInt("size"));

  bool cut_warned = false;
  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    if (tag == "participant") {
      auto participant = parseParticipant(child, cag);
      if (g.Participants.size() < kMaxGroupParticipants) {
        g.Participants.push_back(std::move(participant));
      } else if (!cut_warned) {
        cut_warned = true;
        log.Warnf("Group %s lists more than %d participants; the rest is ignored", g.JID.String(),
                  kMaxGroupParticipants);
      }
    } else if (tag == "description") {
      if (const binary::Node* body = child.FindChildByTag({"body"})) {
        g.Topic = ContentText(*body).value_or("");
      }
      g.TopicID = cag.String("id");
      g.TopicSetAt = cag.UnixTime("t");
      g.TopicSetBy = cag.OptionalJIDOrEmpty("participant");
      g.TopicSetByPN = cag.OptionalJIDOrEmpty("participant_pn");
    } else if (tag == "announcement") {
      g.IsAnnounce = true;
    } else if (tag == "locked") {
      g.IsLocked = true;
    } else if (tag == "ephemeral") {
      g.IsEphemeral = true;
      g.DisappearingTimer = static_cast<uint32_t>(cag.Uint64("expiration"));
    } else if (tag == "incognito") {
      g.IsIncognito = true;
    } else if (tag == "parent") {
      g.IsParent = true;
      g.DefaultMembershipApprovalMode = cag.OptionalString("default_membership_approval_mode");
    } else if (tag == "linked_parent") {
      g.LinkedParentJID = cag.JID("jid");
    } else if (tag == "default_sub_group") {
      g.IsDefaultSubGroup = true;
    } else if (tag == "membership_approval_mode") {
      const binary::Node* join = child.FindChildByTag({"group_join"});
      g.IsJoinApprovalRequired = join == nullptr || join->AttrGetter().OptionalString("state") != "off";
    } else if (tag == "member_add_mode") {
      g.MemberAddMode = ContentText(child).value_or("");
    } else if (tag == "suspended") {
      g.Suspended = true;
    } else {
      log.Debugf("Unknown element in group node %s: %s", g.JID.String(), child.String());
    }
    if (!cag.OK()) log.Warnf("Possibly failed to parse %s element in group node: %+v", tag, *cag.Error());
  }
  out.Missing = ag.Error();
  return out;
}

}  // namespace kestrel::groups
