// Group nodes to records, the participant cache and the send check.
#include <gtest/gtest.h>

#include "base/logger.h"
#include "protocol/groups/group_cache.h"
#include "protocol/groups/group_node.h"
#include "protocol/groups/group_notification.h"

namespace kestrel::groups {
namespace {

types::JID J(const char* text) { return *types::ParseJID(text); }

types::GroupParticipant Member(const char* jid, bool admin = false) {
  types::GroupParticipant p;
  p.JID = J(jid);
  p.IsAdmin = admin;
  return p;
}

binary::Node Participant(binary::AttrMap attrs, binary::Nodes children = {}) {
  return binary::Node{"participant", std::move(attrs), children.empty() ? binary::Value{} : binary::Value{children}};
}

binary::Node Group(binary::Nodes children, binary::AttrMap attrs = {}) {
  attrs.emplace("id", std::string("120363000000000001"));
  return binary::Node{"group", std::move(attrs), std::move(children)};
}

TEST(GroupNode, ParticipantsCarryBothAddressesAndTheirRoles) {
  MemoryLogger log;
  auto parsed = parseGroupNode(
      Group({Participant({{"jid", J("100000000000777@lid")},
                          {"phone_number", J("15550003333@s.whatsapp.net")},
                          {"type", std::string("superadmin")},
                          {"display_name", std::string("Bob")}}),
             Participant({{"jid", J("15550002222@s.whatsapp.net")}, {"type", std::string("admin")}}),
             Participant({{"jid", J("15550004444@s.whatsapp.net")}, {"lid", J("100000000000444@lid")}}),
             Participant(
                 {{"jid", J("15550005555@s.whatsapp.net")}, {"error", std::string("403")}},
                 {binary::Node{
                     "add_request", {{"code", std::string("AbCd")}, {"expiration", std::string("1700000000")}}, {}}})}),
      log);
  ASSERT_FALSE(parsed.Missing);
  const auto& p = parsed.Info.Participants;
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].LID, J("100000000000777@lid"));
  EXPECT_EQ(p[0].PhoneNumber, J("15550003333@s.whatsapp.net"));
  EXPECT_TRUE(p[0].IsAdmin && p[0].IsSuperAdmin);
  EXPECT_TRUE(p[1].IsAdmin && !p[1].IsSuperAdmin);
  EXPECT_EQ(p[1].PhoneNumber, p[1].JID);
  EXPECT_TRUE(p[1].LID.IsEmpty());
  EXPECT_EQ(p[2].LID, J("100000000000444@lid"));
  EXPECT_FALSE(p[2].IsAdmin);
  EXPECT_EQ(p[3].Error, 403);
  ASSERT_TRUE(p[3].AddRequest.has_value());
  EXPECT_EQ(p[3].AddRequest->Code, "AbCd");
  EXPECT_FALSE(p[2].AddRequest.has_value());

  // One mapping per participant with both addresses; one redacted phone per display name with a LID.
  GroupCache cache;
  auto updates = cache.Put(parsed.Info);
  EXPECT_EQ(updates.LIDMappings,
            (std::vector<store::LIDMapping>{{J("100000000000777@lid"), J("15550003333@s.whatsapp.net")},
                                            {J("100000000000444@lid"), J("15550004444@s.whatsapp.net")}}));
  ASSERT_EQ(updates.RedactedPhones.size(), 1u);
  EXPECT_EQ(updates.RedactedPhones[0].RedactedPhone, "Bob");
  auto entry = cache.Get(parsed.Info.JID);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Members.size(), 4u);
  EXPECT_EQ(entry->Admins, (std::vector<types::JID>{J("100000000000777@lid"), J("15550002222@s.whatsapp.net")}));
}

TEST(GroupNode, AttributesAndSettingChildren) {
  MemoryLogger log;
  auto parsed = parseGroupNode(
      Group({binary::Node{"description",
                          {{"id", std::string("t1")}, {"t", std::string("1700000001")}},
                          binary::Nodes{binary::Node{"body", {}, Bytes{'h', 'i'}}}},
             binary::Node{"announcement", {}, {}}, binary::Node{"locked", {}, {}},
             binary::Node{"ephemeral", {{"expiration", std::string("86400")}}, {}},
             binary::Node{"linked_parent", {{"jid", J("120363000000000010@g.us")}}, {}},
             binary::Node{"default_sub_group", {}, {}}, binary::Node{"member_add_mode", {}, Bytes{'a', 'l', 'l'}},
             binary::Node{"surprise", {}, {}}},
            {{"subject", std::string("Friends")},
             {"s_t", std::string("1700000000")},
             {"addressing_mode", std::string("lid")},
             {"size", std::string("3")}}),
      log);
  ASSERT_FALSE(parsed.Missing);
  const auto& g = parsed.Info;
  EXPECT_EQ(g.JID, J("120363000000000001@g.us"));
  EXPECT_EQ(g.Name, "Friends");
  EXPECT_EQ(g.Topic, "hi");
  EXPECT_EQ(g.TopicID, "t1");
  EXPECT_TRUE(g.IsAnnounce && g.IsLocked && g.IsEphemeral && g.IsDefaultSubGroup);
  EXPECT_EQ(g.DisappearingTimer, 86400u);
  EXPECT_EQ(g.LinkedParentJID, J("120363000000000010@g.us"));
  EXPECT_EQ(g.MemberAddMode, "all");
  EXPECT_EQ(g.AddressingMode, "lid");
  EXPECT_EQ(g.ParticipantCount, 3);
  EXPECT_TRUE(log.Contains("Unknown element in group node 120363000000000001@g.us: "));

  GroupCache cache;
  cache.Put(g);
  auto entry = cache.Get(g.JID);
  EXPECT_TRUE(entry->ReadOnly && entry->CommunityAnnouncementGroup);
}

TEST(GroupNode, DescriptionWithoutBodyAndMissingAttributes) {
  MemoryLogger log;
  auto no_body = parseGroupNode(
      Group({binary::Node{"description", {{"id", std::string("t1")}, {"t", std::string("1")}}, binary::Nodes{}}}), log);
  EXPECT_FALSE(no_body.Missing);
  EXPECT_EQ(no_body.Info.Topic, "");
  EXPECT_EQ(parseGroupNode(Group({}), log).Info.Topic, "");

  // A child without its required attributes is logged and parsing goes on.
  auto bad_child = parseGroupNode(Group({binary::Node{"ephemeral", {}, {}}, binary::Node{"locked", {}, {}}}), log);
  EXPECT_FALSE(bad_child.Missing);
  EXPECT_TRUE(bad_child.Info.IsLocked);
  EXPECT_TRUE(log.Contains("Possibly failed to parse ephemeral element in group node: "));

  // The group's own "id" is required: the error comes with the partial record.
  auto no_id = parseGroupNode(binary::Node{"group", {{"subject", std::string("x")}}, {}}, log);
  EXPECT_TRUE(no_id.Missing);
  EXPECT_EQ(no_id.Info.Name, "x");
}

TEST(GroupNode, MembershipApprovalIsRequiredUnlessTheJoinStateIsOff) {
  MemoryLogger log;
  struct Case {
    std::optional<std::string> state;  // nothing: no group_join child
    bool required;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"on", true}, Case{"", true}, Case{"off", false}}) {
    binary::Nodes inner;
    if (c.state) {
      binary::AttrMap a;
      if (!c.state->empty()) a["state"] = *c.state;
      inner.push_back(binary::Node{"group_join", std::move(a), {}});
    }
    auto parsed = parseGroupNode(Group({binary::Node{"membership_approval_mode", {}, inner}}), log);
    EXPECT_EQ(parsed.Info.IsJoinApprovalRequired, c.required) << c.state.value_or("<none>");
  }
}

TEST(GroupNode, AParticipantListLongerThanTheCapIsCut) {
  MemoryLogger log;
  binary::Nodes many;
  for (size_t i = 0; i < kMaxGroupParticipants + 5; ++i) {
    many.push_back(Participant({{"jid", types::NewJID(std::to_string(15550000000 + i), types::kDefaultUserServer)}}));
  }
  auto parsed = parseGroupNode(Group(std::move(many)), log);
  EXPECT_EQ(parsed.Info.Participants.size(), kMaxGroupParticipants);
  EXPECT_TRUE(log.Contains("participants; the rest is ignored"));
}

TEST(GroupCache, UpdatesApplyOnlyToCachedGroupsAndReplaceTheEntry) {
  GroupCache cache;
  types::GroupInfo info;
  info.JID = J("120363000000000001@g.us");
  info.Participants = {Member("15550002222@s.whatsapp.net", true), Member("15550003333@s.whatsapp.net")};
  cache.Put(info);
  auto before = cache.Get(info.JID);

  GroupCache::Change change;
  change.Leave = {J("15550002222@s.whatsapp.net")};
  change.Join = {J("15550004444@s.whatsapp.net"), J("15550003333@s.whatsapp.net")};
  change.Promote = {J("15550004444@s.whatsapp.net")};
  change.IsAnnounce = true;
  cache.Update(info.JID, change);
  auto after = cache.Get(info.JID);
  EXPECT_EQ(after->Members,
            (std::vector<types::JID>{J("15550003333@s.whatsapp.net"), J("15550004444@s.whatsapp.net")}));
  EXPECT_EQ(after->Admins, (std::vector<types::JID>{J("15550004444@s.whatsapp.net")}));
  EXPECT_TRUE(after->ReadOnly);
  // A reader that kept the old entry still sees it unchanged.
  EXPECT_EQ(before->Members.size(), 2u);
  EXPECT_FALSE(before->ReadOnly);

  cache.Update(J("120363000000000099@g.us"), change);
  EXPECT_FALSE(cache.Get(J("120363000000000099@g.us")));
}

TEST(GroupCache, ReadOnlyGroupsLetNonAdminsReactButNotWrite) {
  groupMetaCache entry;
  entry.ReadOnly = true;
  entry.Admins = {J("15550002222@s.whatsapp.net")};
  WAWebProtobufsE2E::Message text;
  text.set_conversation("hello");
  WAWebProtobufsE2E::Message reaction;
  reaction.mutable_reactionmessage()->set_text("+1");
  WAWebProtobufsE2E::Message enc_comment;
  enc_comment.set_enccommentmessage("x");
  const auto member = J("15550003333:2@s.whatsapp.net");
  const auto admin = J("15550002222:5@s.whatsapp.net");
  EXPECT_FALSE(CanSend(&entry, member, text));
  EXPECT_TRUE(CanSend(&entry, member, reaction));
  EXPECT_TRUE(CanSend(&entry, member, enc_comment));
  EXPECT_TRUE(CanSend(&entry, admin, text));
  EXPECT_TRUE(CanSend(nullptr, member, text));
  entry.ReadOnly = false;
  EXPECT_TRUE(CanSend(&entry, member, text));
}

}  // namespace
}  // namespace kestrel::groups

namespace kestrel::groups {
namespace {

binary::Node Change(binary::Nodes children) {
  return binary::Node{"notification",
                      {{"from", *types::ParseJID("120363000000000001@g.us")},
                       {"type", std::string("w:gp2")},
                       {"t", std::string("1700000000")},
                       {"participant", *types::ParseJID("15550002222@s.whatsapp.net")}},
                      std::move(children)};
}

Result<events::GroupInfo> ParseChange(binary::Node child) {
  MemoryLogger log;
  GroupCache cache;
  auto parsed = parseGroupNotification(Change({std::move(child)}), cache, log);
  if (!parsed) return Fail(parsed.error());
  return std::get<events::GroupInfo>(parsed->Event);
}

TEST(GroupNotification, SettingsLinksAndTheirErrors) {
  const binary::Node target{"group", {{"id", std::string("120363000000000010")}, {"subject", std::string("C")}}, {}};
  auto link = ParseChange(binary::Node{"link", {{"link_type", std::string("parent_group")}}, binary::Nodes{target}});
  ASSERT_TRUE(link) << link.error().Message();
  ASSERT_TRUE(link->Link);
  EXPECT_EQ(link->Link->Type, "parent_group");
  EXPECT_EQ(link->Link->Group.JID, *types::ParseJID("120363000000000010@g.us"));
  EXPECT_EQ(link->Link->Group.Name, "C");

  auto deleted = ParseChange(
      binary::Node{"description", {{"id", std::string("d1")}}, binary::Nodes{binary::Node{"delete", {}, {}}}});
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->Topic->TopicDeleted);
  EXPECT_EQ(deleted->Topic->Topic, "");

  auto ephemeral = ParseChange(binary::Node{"ephemeral", {{"expiration", std::string("604800")}}, {}});
  ASSERT_TRUE(ephemeral);
  EXPECT_EQ(ephemeral->Ephemeral, (types::GroupEphemeral{true, 604800}));
  auto invite = ParseChange(binary::Node{"invite", {{"code", std::string("AbC")}}, {}});
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->NewInviteLink, "AbC");
  auto del = ParseChange(binary::Node{"delete", {{"reason", std::string("admin")}}, {}});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->Delete, (types::GroupDelete{true, "admin"}));
  auto approval = ParseChange(binary::Node{
      "membership_approval_mode", {}, binary::Nodes{binary::Node{"group_join", {{"state", std::string("off")}}, {}}}});
  ASSERT_TRUE(approval);
  EXPECT_FALSE(approval->MembershipApprovalMode->IsJoinApprovalRequired);

  const std::pair<binary::Node, std::string> errors[] = {
      {binary::Node{"link", {{"link_type", std::string("x")}}, {}}, "group"},
      {binary::Node{"unlink", {{"unlink_type", std::string("x")}}, binary::Nodes{target}},
       "group change unlink element doesn't contain required attributes: "},
      {binary::Node{"link", {{"link_type", std::string("x")}}, binary::Nodes{binary::Node{"group", {}, {}}}},
       "failed to parse group link node in group change: "},
      {binary::Node{"description",
                    {{"id", std::string("d1")}},
                    binary::Nodes{binary::Node{"body", {}, std::string("text, not bytes")}}},
       "group change description has unexpected body: "},
      {binary::Node{"announcement", {}, {}}, "group change announcement element doesn't contain required attributes: "},
      {binary::Node{"invite", {}, {}}, "group change invite element doesn't contain required attributes: "},
  };
  for (const auto& [child, text] : errors) {
    auto parsed = ParseChange(child);
    ASSERT_FALSE(parsed) << child.String();
    EXPECT_NE(parsed.error().Message().find(text), std::string::npos) << parsed.error().Message();
  }
}

TEST(GroupNotification, MissingAttributesAndAnEmptyCreate) {
  MemoryLogger log;
  GroupCache cache;
  auto no_from =
      parseGroupNotification(binary::Node{"notification", {{"t", std::string("1")}}, binary::Nodes{}}, cache, log);
  ASSERT_FALSE(no_from);
  EXPECT_EQ(no_from.error().Message().rfind("group change doesn't contain required attributes: ", 0), 0u);
  auto create = parseGroupNotification(Change({binary::Node{"create", {}, {}}}), cache, log);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().Message(), "group create notification didn't contain group info");
}

}  // namespace
}  // namespace kestrel::groups
