// Stanza metadata: chat, sender, alternates and own-message detection, and the
// child nodes of a message's info.
#include <gtest/gtest.h>

#include "protocol/core/message_source.h"

namespace kestrel::core {
namespace {

using binary::Node;
using types::JID;

JID J(std::string_view s) { return *types::ParseJID(s); }

OwnAddresses Own() { return OwnAddresses{J("15551230000:7@s.whatsapp.net"), J("99887766:7@lid")}; }

Node Stanza(binary::AttrMap attrs, binary::Nodes children = {}) {
  attrs.emplace("id", std::string("ABC"));
  attrs.emplace("t", std::string("1700000000"));
  return Node{"message", std::move(attrs), std::move(children)};
}

struct SourceCase {
  const char* name;
  binary::AttrMap attrs;
  const char* chat;
  const char* sender;
  const char* sender_alt;
  const char* recipient_alt;
  bool from_me;
  bool group;
};

TEST(MessageSource, AddressesByKindOfChat) {
  const std::vector<SourceCase> cases = {
      {"one-to-one",
       {{"from", J("15550002222:3@s.whatsapp.net")}, {"sender_lid", J("4455@lid")}},
       "15550002222@s.whatsapp.net",
       "15550002222:3@s.whatsapp.net",
       "4455:3@lid",
       "",
       false,
       false},
      {"one-to-one from a LID",
       {{"from", J("4455:2@lid")}, {"sender_pn", J("15550002222@s.whatsapp.net")}},
       "4455@lid",
       "4455:2@lid",
       "15550002222:2@s.whatsapp.net",
       "",
       false,
       false},
      {"hosted sender",
       {{"from", J("15550002222:99@hosted")}},
       "15550002222@s.whatsapp.net",
       "15550002222:99@s.whatsapp.net",
       "",
       "",
       false,
       false},
      {"own device without recipient",
       {{"from", J("15551230000:2@s.whatsapp.net")}},
       "15551230000@s.whatsapp.net",
       "15551230000:2@s.whatsapp.net",
       "",
       "",
       true,
       false},
      {"own device to a contact",
       {{"from", J("15551230000@s.whatsapp.net")},
        {"recipient", J("15550002222@s.whatsapp.net")},
        {"peer_recipient_lid", J("4455@lid")}},
       "15550002222@s.whatsapp.net",
       "15551230000@s.whatsapp.net",
       "",
       "4455@lid",
       true,
       false},
      {"own LID device",
       {{"from", J("99887766:3@lid")},
        {"recipient", J("4455@lid")},
        {"peer_recipient_pn", J("15550002222@s.whatsapp.net")}},
       "4455@lid",
       "99887766:3@lid",
       "",
       "15550002222@s.whatsapp.net",
       true,
       false},
      // A LID whose digits are the own phone number is someone else.
      {"LID equal to own number",
       {{"from", J("15551230000@lid")}},
       "15551230000@lid",
       "15551230000@lid",
       "",
       "",
       false,
       false},
      {"phone number equal to own LID",
       {{"from", J("99887766@s.whatsapp.net")}},
       "99887766@s.whatsapp.net",
       "99887766@s.whatsapp.net",
       "",
       "",
       false,
       false},
      {"group",
       {{"from", J("1203630001@g.us")},
        {"participant", J("15550003333:1@s.whatsapp.net")},
        {"participant_lid", J("5566@lid")}},
       "1203630001@g.us",
       "15550003333:1@s.whatsapp.net",
       "5566:1@lid",
       "",
       false,
       true},
      {"group in LID mode without participant_pn",
       {{"from", J("1203630001@g.us")},
        {"addressing_mode", std::string("lid")},
        {"participant", J("5566@lid")},
        {"participant_lid", J("7788@lid")}},
       "1203630001@g.us",
       "5566@lid",
       "",
       "",
       false,
       true},
      {"own message in a group",
       {{"from", J("1203630001@g.us")}, {"participant", J("99887766:4@lid")}},
       "1203630001@g.us",
       "99887766:4@lid",
       "",
       "",
       true,
       true},
      {"group participant whose LID digits are the own number",
       {{"from", J("1203630001@g.us")}, {"participant", J("15551230000@lid")}},
       "1203630001@g.us",
       "15551230000@lid",
       "",
       "",
       false,
       true},
      {"newsletter", {{"from", J("1234@newsletter")}}, "1234@newsletter", "1234@newsletter", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = ParseMessageSource(Own(), Stanza(c.attrs), true);
    ASSERT_TRUE(src) << src.error().Message();
    EXPECT_EQ(src->Chat.String(), c.chat);
    EXPECT_EQ(src->Sender.String(), c.sender);
    EXPECT_EQ(src->SenderAlt.String(), c.sender_alt);
    EXPECT_EQ(src->RecipientAlt.String(), c.recipient_alt);
    EXPECT_EQ(src->IsFromMe, c.from_me);
    EXPECT_EQ(src->IsGroup, c.group);
  }
}

TEST(MessageSource, BroadcastRecipientsOfAnOwnMessage) {
  Node participants{
      "participants",
      {},
      binary::Nodes{Node{"to", {{"jid", J("4455@lid")}, {"peer_recipient_pn", J("1555000@s.whatsapp.net")}}, {}},
                    Node{"to", {{"jid", J("1666000@s.whatsapp.net")}, {"peer_recipient_lid", J("7788@lid")}}, {}}}};
  auto src = ParseMessageSource(Own(),
                                Stanza({{"from", J("status@broadcast")},
                                        {"participant", J("15551230000@s.whatsapp.net")},
                                        {"recipient", J("15551230000@s.whatsapp.net")}},
                                       {participants}),
                                true);
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_TRUE(src->IsFromMe);
  EXPECT_EQ(src->BroadcastListOwner.String(), "15551230000@s.whatsapp.net");
  ASSERT_EQ(src->BroadcastRecipients.size(), 2u);
  EXPECT_EQ(src->BroadcastRecipients[0], (types::BroadcastRecipient{J("4455@lid"), J("1555000@s.whatsapp.net")}));
  EXPECT_EQ(src->BroadcastRecipients[1], (types::BroadcastRecipient{J("7788@lid"), J("1666000@s.whatsapp.net")}));
}

TEST(MessageSource, MissingPiecesFailTogether) {
  // A group stanza needs its participant; a receipt may leave it out.
  Node group = Stanza({{"from", J("1203630001@g.us")}});
  EXPECT_FALSE(ParseMessageSource(Own(), group, true));
  EXPECT_TRUE(ParseMessageSource(Own(), group, false));
  EXPECT_FALSE(ParseMessageSource(OwnAddresses{}, Stanza({{"from", J("1555@s.whatsapp.net")}}), true));

  auto info = ParseMessageInfo(Own(), Node{"message", {{"from", J("1203630001@g.us")}}, {}}, nullptr);
  ASSERT_FALSE(info);
  // One list that names all of them.
  const std::string text = info.error().Message();
  EXPECT_NE(text.find("participant"), std::string::npos) << text;
  EXPECT_NE(text.find("id"), std::string::npos) << text;
  EXPECT_NE(text.find("t"), std::string::npos) << text;
}

TEST(MessageInfo, AttributesAndChildren) {
  Node bot{"bot",
           {{"edit", std::string("inner")},
            {"edit_target_id", std::string("T1")},
            {"sender_timestamp_ms", std::string("1700000000123")}},
           {}};
  Node meta{"meta",
            {{"target_id", std::string("M1")},
             {"deprecated_lid_session", std::string("true")},
             {"thread_msg_id", std::string("TH")}},
            {}};
  Node enc{
      "enc", {{"type", std::string("msg")}, {"v", std::string("2")}, {"mediatype", std::string("image")}}, Bytes{1}};
  auto info = ParseMessageInfo(Own(),
                               Stanza({{"from", J("15550002222@s.whatsapp.net")},
                                       {"notify", std::string("Alice")},
                                       {"type", std::string("media")},
                                       {"category", std::string("peer")},
                                       {"edit", std::string("1")},
                                       {"server_id", std::string("42")}},
                                      {bot, meta, Node{"multicast", {}, {}}, Node{"trace", {}, {}}, enc}),
                               nullptr);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ID, "ABC");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(info->Timestamp), 1700000000);
  EXPECT_EQ(info->PushName, "Alice");
  EXPECT_EQ(info->Type, "media");
  EXPECT_EQ(info->Category, "peer");
  EXPECT_EQ(info->Edit, "1");
  EXPECT_EQ(info->ServerID, 42);
  EXPECT_TRUE(info->Multicast);
  EXPECT_EQ(info->MediaType, "image");
  EXPECT_EQ(info->MsgBotInfo.EditType, "inner");
  EXPECT_EQ(info->MsgBotInfo.EditTargetID, "T1");
  EXPECT_EQ(info->MsgMetaInfo.TargetID, "M1");
  EXPECT_EQ(info->MsgMetaInfo.DeprecatedLIDSession, std::optional<bool>(true));
  EXPECT_EQ(info->MsgMetaInfo.ThreadMessageID, "TH");
}

TEST(MessageInfo, BadChildrenOnlyLeaveTheirFieldEmpty) {
  auto log = std::make_shared<MemoryLogger>("Client");
  // An inner edit needs its sender timestamp; a bad boolean spoils the meta child.
  Node bot{"bot", {{"edit", std::string("last")}, {"edit_target_id", std::string("T1")}}, {}};
  Node meta{"meta", {{"target_id", std::string("M1")}, {"deprecated_lid_session", std::string("maybe")}}, {}};
  auto info = ParseMessageInfo(Own(), Stanza({{"from", J("15550002222@s.whatsapp.net")}}, {bot, meta}), log);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->MsgBotInfo, types::MsgBotInfo{});
  EXPECT_EQ(info->MsgMetaInfo, types::MsgMetaInfo{});
  std::string all;
  for (const auto& l : log->Lines()) all += l.text + "\n";
  EXPECT_NE(all.find("Failed to parse <bot> node in ABC"), std::string::npos) << all;
  EXPECT_NE(all.find("Failed to parse <meta> node in ABC"), std::string::npos) << all;
}

}  // namespace
}  // namespace kestrel::core
