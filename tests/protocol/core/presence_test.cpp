// Presence and chat-state stanzas from the service, and the message source they carry.
#include <gtest/gtest.h>

#include "protocol/core/client.h"
#include "tests/protocol/core/client_test_peer.h"
#include "tests/service/node/client_harness.h"

namespace kestrel::core {
namespace {

using sim::ClientHarness;

types::JID J(const char* text) { return *types::ParseJID(text); }

binary::AttrMap Attrs(std::initializer_list<std::pair<const char*, binary::AttrMap::mapped_type>> list) {
  binary::AttrMap a;
  for (const auto& [k, v] : list) a[k] = v;
  return a;
}

TEST(Presence, AvailableUnavailableAndLastSeen) {
  ClientHarness h;
  ASSERT_TRUE(h.router->Push(binary::Node{"presence", Attrs({{"from", J("15550002222@s.whatsapp.net")}}), {}}));
  ASSERT_TRUE(h.router->Push(
      binary::Node{"presence",
                   Attrs({{"from", J("15550002222@s.whatsapp.net")}, {"type", "unavailable"}, {"last", "1700000000"}}),
                   {}}));
  ASSERT_TRUE(h.router->Push(binary::Node{
      "presence", Attrs({{"from", J("15550003333@s.whatsapp.net")}, {"type", "unavailable"}, {"last", "deny"}}), {}}));
  auto first = h.events.WaitFor<events::Presence>(1);
  auto second = h.events.WaitFor<events::Presence>(2);
  auto third = h.events.WaitFor<events::Presence>(3);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->From, J("15550002222@s.whatsapp.net"));
  EXPECT_FALSE(first->Unavailable);
  EXPECT_EQ(first->LastSeen, types::Timestamp{});
  EXPECT_TRUE(second->Unavailable);
  EXPECT_EQ(second->LastSeen, types::Timestamp{std::chrono::seconds(1700000000)});
  EXPECT_TRUE(third->Unavailable);
  EXPECT_EQ(third->LastSeen, types::Timestamp{});
}

TEST(Presence, MalformedOrUnknownTypesAreLogged) {
  ClientHarness h;
  ASSERT_TRUE(h.router->Push(binary::Node{"presence", Attrs({{"type", "unavailable"}}), {}}));
  ASSERT_TRUE(h.router->Push(
      binary::Node{"presence", Attrs({{"from", J("15550002222@s.whatsapp.net")}, {"type", "probe"}}), {}}));
  auto got = h.events.WaitFor<events::Presence>();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Unavailable);
  EXPECT_TRUE(h.log->Contains("Error parsing presence event: "));
  EXPECT_TRUE(h.log->Contains("Unrecognized presence type 'probe' in presence event from 15550002222@s.whatsapp.net"));
  EXPECT_EQ(h.events.Count<events::Presence>(), 1u);
}

struct SourceCase {
  const char* name;
  binary::AttrMap attrs;
  const char* chat;
  const char* sender;
  const char* sender_alt;
  bool from_me;
  bool group;
};

TEST(ChatState, SourceOfEachKindOfChat) {
  ClientHarness h;
  const SourceCase cases[] = {
      {"one-to-one", Attrs({{"from", J("15550002222:3@s.whatsapp.net")}, {"sender_lid", J("777@lid")}}),
       "15550002222@s.whatsapp.net", "15550002222:3@s.whatsapp.net", "777:3@lid", false, false},
      {"hosted sender", Attrs({{"from", J("15550002222@hosted")}}), "15550002222@s.whatsapp.net",
       "15550002222@s.whatsapp.net", "", false, false},
      {"group", Attrs({{"from", J("120363000000000001@g.us")}, {"participant", J("15550003333@s.whatsapp.net")}}),
       "120363000000000001@g.us", "15550003333@s.whatsapp.net", "", false, true},
      {"group in lid mode ignores participant_lid",
       Attrs({{"from", J("120363000000000001@g.us")},
              {"participant", J("888@lid")},
              {"addressing_mode", "lid"},
              {"participant_lid", J("999@lid")}}),
       "120363000000000001@g.us", "888@lid", "", false, true},
      {"own other device without recipient", Attrs({{"from", J("15551230000:2@s.whatsapp.net")}}),
       "15551230000@s.whatsapp.net", "15551230000:2@s.whatsapp.net", "", true, false},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(h.router->Push(binary::Node{"chatstate", c.attrs, binary::Nodes{binary::Node{"composing", {}, {}}}}));
    auto got = h.events.WaitFor<events::ChatPresence>(++n);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Chat.String(), c.chat) << c.name;
    EXPECT_EQ(got->Sender.String(), c.sender) << c.name;
    EXPECT_EQ(got->SenderAlt.IsEmpty() ? "" : got->SenderAlt.String(), c.sender_alt) << c.name;
    EXPECT_EQ(got->IsFromMe, c.from_me) << c.name;
    EXPECT_EQ(got->IsGroup, c.group) << c.name;
    EXPECT_EQ(got->State, "composing") << c.name;
  }
}

TEST(ChatState, StatesMediaAndBadStanzas) {
  ClientHarness h;
  const auto from = J("15550002222@s.whatsapp.net");
  binary::AttrMap media;
  media["media"] = std::string("audio");
  // Refused: a group without participant, and two children.
  ASSERT_TRUE(h.router->Push(binary::Node{"chatstate", Attrs({{"from", J("120363000000000001@g.us")}}),
                                          binary::Nodes{binary::Node{"paused", {}, {}}}}));
  ASSERT_TRUE(
      h.router->Push(binary::Node{"chatstate", Attrs({{"from", from}}),
                                  binary::Nodes{binary::Node{"paused", {}, {}}, binary::Node{"composing", {}, {}}}}));
  // Reported: an unknown state still goes out, media is kept.
  ASSERT_TRUE(h.router->Push(
      binary::Node{"chatstate", Attrs({{"from", from}}), binary::Nodes{binary::Node{"recording", {}, {}}}}));
  ASSERT_TRUE(h.router->Push(
      binary::Node{"chatstate", Attrs({{"from", from}}), binary::Nodes{binary::Node{"composing", media, {}}}}));
  auto unknown = h.events.WaitFor<events::ChatPresence>(1);
  auto audio = h.events.WaitFor<events::ChatPresence>(2);
  ASSERT_TRUE(unknown && audio);
  EXPECT_EQ(unknown->State, "recording");
  EXPECT_EQ(audio->State, "composing");
  EXPECT_EQ(audio->Media, "audio");
  EXPECT_EQ(h.events.Count<events::ChatPresence>(), 2u);
  EXPECT_TRUE(h.log->Contains("Failed to parse chat state update: "));
  EXPECT_TRUE(h.log->Contains("Failed to parse chat state update: unexpected number of children in element (2)"));
  EXPECT_TRUE(h.log->Contains("Unrecognized chat presence state recording"));
}

TEST(OwnPresence, NeedsPushNameThenSendsStateAndName) {
  ClientHarness h;
  auto refused = h.client->SendPresence(Context(), "available");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "can't send presence without PushName set");
  h.device->PushName = "Me Myself";
  ASSERT_TRUE(h.client->SendPresence(Context(), "available"));
  EXPECT_EQ(Peer(*h.client).sendActiveReceipts().load(), 1);
  ASSERT_TRUE(h.client->SendPresence(Context(), "unavailable"));
  EXPECT_EQ(Peer(*h.client).sendActiveReceipts().load(), 0);
  auto sent = h.FromClient(sim::NodeMatch{"presence"}, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sim::AttrText(sent[0].node, "type"), "available");
  EXPECT_EQ(sim::AttrText(sent[0].node, "name"), "Me Myself");
  EXPECT_EQ(sim::AttrText(sent[1].node, "type"), "unavailable");
}

TEST(OwnPresence, SubscribeCarriesAUsableTokenOnly) {
  ClientHarness h;
  const auto fresh = J("15550002222@s.whatsapp.net");
  const auto stale = J("15550003333@s.whatsapp.net");
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(h.device->PrivacyTokens->PutPrivacyTokens(
      Context(), {store::PrivacyToken{fresh, ToBytes("fresh-token"), now, {}},
                  store::PrivacyToken{stale, ToBytes("stale-token"), now - std::chrono::hours(24 * 40), {}}}));
  ASSERT_TRUE(h.client->SubscribePresence(Context(), fresh));
  ASSERT_TRUE(h.client->SubscribePresence(Context(), stale));
  auto sent = h.FromClient(sim::NodeMatch{"presence", "", "subscribe"}, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sim::AttrText(sent[0].node, "to"), "15550002222@s.whatsapp.net");
  ASSERT_EQ(sent[0].node.GetChildren().size(), 1u);
  EXPECT_EQ(sent[0].node.GetChildren()[0].Tag, "tctoken");
  // Without a token the node has no content at all (not an empty list).
  EXPECT_TRUE(std::holds_alternative<std::monostate>(sent[1].node.Content));
  EXPECT_TRUE(h.log->Contains("Trying to subscribe to presence of 15550003333@s.whatsapp.net without privacy token"));

  h.client->ErrorOnSubscribePresenceWithoutToken = true;
  auto refused = h.client->SubscribePresence(Context(), J("15550003333:4@s.whatsapp.net"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no privacy token stored for 15550003333@s.whatsapp.net");
}

TEST(OwnPresence, TypingStates) {
  ClientHarness h;
  const auto to = J("15550002222@s.whatsapp.net");
  ASSERT_TRUE(h.client->SendChatPresence(Context(), to, "composing", "audio"));
  ASSERT_TRUE(h.client->SendChatPresence(Context(), to, "paused", "audio"));
  auto sent = h.FromClient(sim::NodeMatch{"chatstate"}, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sim::AttrText(sent[0].node, "to"), "15550002222@s.whatsapp.net");
  ASSERT_EQ(sent[0].node.GetChildren().size(), 1u);
  EXPECT_EQ(sent[0].node.GetChildren()[0].Tag, "composing");
  EXPECT_EQ(sim::AttrText(sent[0].node.GetChildren()[0], "media"), "audio");
  EXPECT_EQ(sent[1].node.GetChildren()[0].Tag, "paused");
  EXPECT_TRUE(sent[1].node.GetChildren()[0].Attrs.empty());
}

}  // namespace
}  // namespace kestrel::core
