// The parts of sending that need no service: IDs, hashes, keys, stanza
// attributes and the recent-message ring.
#include <gtest/gtest.h>

#include "base/format.h"
#include "protocol/e2e/device_cache.h"
#include "protocol/send/fan_out.h"
#include "protocol/send/message_attrs.h"
#include "protocol/send/message_id.h"
#include "protocol/send/message_key.h"
#include "protocol/send/recent_messages.h"
#include "protocol/send/send_types.h"

namespace kestrel::send {
namespace {

using WAWebProtobufsE2E::Message;
using WAWebProtobufsE2E::ProtocolMessage;

types::JID J(std::string_view s) { return *types::ParseJID(s); }

TEST(MessageID, HasTheClientFormAndDiffersEachTime) {
  const auto now = std::chrono::system_clock::now();
  auto a = GenerateMessageID(now, J("123@s.whatsapp.net"));
  auto b = GenerateMessageID(now, J("123@s.whatsapp.net"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 22u);
  EXPECT_EQ(a->rfind("3EB0", 0), 0u);
  EXPECT_EQ(a->find_first_not_of("0123456789ABCDEF", 4), std::string::npos);
  EXPECT_NE(*a, *b);
  auto fb = GenerateMessengerMessageID(now);
  ASSERT_TRUE(fb);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  EXPECT_EQ(std::stoull(*fb) >> 22, static_cast<uint64_t>(ms));
}

TEST(ParticipantHash, IgnoresOrderAndWritesAgentAndDevice) {
  std::vector<types::JID> devices{J("123@s.whatsapp.net"), J("456:3@lid"), J("789:1@s.whatsapp.net")};
  std::vector<types::JID> reversed(devices.rbegin(), devices.rend());
  const std::string h = e2e::participantListHashV2(devices);
  EXPECT_EQ(h, e2e::participantListHashV2(reversed));
  EXPECT_EQ(h.size(), 10u);
  EXPECT_EQ(h.rfind("2:", 0), 0u);
  EXPECT_NE(h, e2e::participantListHashV2({devices[0], devices[1]}));
}

TEST(MessageAttrs, TypeMediaAndEditOfEachKind) {
  struct Case {
    const char* name;
    std::function<void(Message&)> fill;
    std::string type, media, edit;
    bool hide;
  };
  const std::vector<Case> cases = {
      {"text", [](Message& m) { m.set_conversation("x"); }, "text", "", "", false},
      {"link", [](Message& m) { m.mutable_extendedtextmessage()->set_title("t"); }, "media", "url", "", false},
      {"image", [](Message& m) { m.mutable_imagemessage(); }, "media", "image", "", false},
      {"voice", [](Message& m) { m.mutable_audiomessage()->set_ptt(true); }, "media", "ptt", "", false},
      {"gif", [](Message& m) { m.mutable_videomessage()->set_gifplayback(true); }, "media", "gif", "", false},
      {"ephemeral image", [](Message& m) { m.mutable_ephemeralmessage()->mutable_message()->mutable_imagemessage(); },
       "media", "image", "", false},
      {"reaction", [](Message& m) { m.mutable_reactionmessage()->set_text("+"); }, "reaction", "", "", true},
      {"reaction removal", [](Message& m) { m.mutable_reactionmessage()->set_text(""); }, "reaction", "", "7", true},
      {"poll vote", [](Message& m) { m.mutable_pollupdatemessage(); }, "poll", "", "", true},
      {"edit",
       [](Message& m) {
         auto* pm = m.mutable_protocolmessage();
         pm->mutable_key()->set_id("X");
         pm->set_type(ProtocolMessage::MESSAGE_EDIT);
         pm->mutable_editedmessage()->set_conversation("y");
       },
       "text", "", "1", true},
      {"own revoke",
       [](Message& m) {
         m.mutable_protocolmessage()->mutable_key()->set_fromme(true);
         m.mutable_protocolmessage()->set_type(ProtocolMessage::REVOKE);
       },
       "text", "", "7", true},
      {"admin revoke",
       [](Message& m) {
         m.mutable_protocolmessage()->mutable_key()->set_fromme(false);
         m.mutable_protocolmessage()->set_type(ProtocolMessage::REVOKE);
       },
       "text", "", "8", true},
      {"protocol without key", [](Message& m) { m.mutable_protocolmessage()->set_type(ProtocolMessage::REVOKE); },
       "text", "", "", false},
      {"pin", [](Message& m) { m.set_pininchatmessage("p"); }, "text", "", "2", true},
  };
  for (const auto& c : cases) {
    Message m;
    c.fill(m);
    EXPECT_EQ(getTypeFromMessage(m), c.type) << c.name;
    EXPECT_EQ(getMediaTypeFromMessage(m), c.media) << c.name;
    EXPECT_EQ(getEditAttribute(m), c.edit) << c.name;
    EXPECT_EQ(hidesDecryptFailure(m), c.hide) << c.name;
  }
}

TEST(MessageKey, FromMeForOwnUsersAndParticipantInGroups) {
  store::Device own;
  own.SetID(J("111:7@s.whatsapp.net"));
  own.SetLID(J("999:7@lid"));
  auto mine = BuildMessageKey(own, J("222@s.whatsapp.net"), J("999:3@lid"), "A");
  EXPECT_TRUE(mine.fromme());
  EXPECT_FALSE(mine.has_participant());
  auto dm = BuildMessageKey(own, J("222@s.whatsapp.net"), J("222:2@s.whatsapp.net"), "B");
  EXPECT_FALSE(dm.fromme());
  EXPECT_FALSE(dm.has_participant());
  auto group = BuildMessageKey(own, J("1203@g.us"), J("222:2@s.whatsapp.net"), "C");
  EXPECT_FALSE(group.fromme());
  EXPECT_EQ(group.participant(), "222@s.whatsapp.net");
  EXPECT_EQ(group.remotejid(), "1203@g.us");
  auto req = BuildUnavailableMessageRequest(own, J("1203@g.us"), J("222:2@s.whatsapp.net"), "C");
  const auto& pdo = req.protocolmessage().peerdataoperationrequestmessage();
  EXPECT_EQ(req.protocolmessage().type(), ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  EXPECT_EQ(pdo.peerdataoperationrequesttype(), WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  ASSERT_EQ(pdo.placeholdermessageresendrequest_size(), 1);
  EXPECT_EQ(pdo.placeholdermessageresendrequest(0).messagekey().SerializeAsString(), group.SerializeAsString());
}

TEST(RecentMessages, TheOldestMakesRoomWhenTheRingIsFull) {
  RecentMessages ring;
  const auto to = J("222@lid");
  for (size_t i = 0; i <= kRecentMessagesSize; i++) {
    auto m = std::make_shared<Message>();
    m->set_conversation(std::to_string(i));
    ring.addRecentMessage(Context(), to, "id" + std::to_string(i), m);
  }
  EXPECT_EQ(ring.getRecentMessage(to, "id0"), nullptr);
  ASSERT_NE(ring.getRecentMessage(to, "id1"), nullptr);
  EXPECT_EQ(ring.getRecentMessage(to, "id256")->conversation(), "256");
  EXPECT_EQ(ring.getRecentMessage(J("333@lid"), "id1"), nullptr);
}

TEST(FanOut, RefusesMoreDevicesThanTheCap) {
  FanOutHost host;
  host.device = std::make_shared<store::Device>();
  host.log = NewNoopLogger();
  std::vector<types::JID> devices;
  for (size_t i = 0; i <= kMaxFanOutDevices; i++) devices.push_back(J(Sprintf("%d@lid", 100000 + i)));
  auto out = encryptMessageForDevices(host, Context(), devices, "3EB0", {}, AsBytes(std::string("x")), std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), kErrTooManyDevices)) << out.error().Message();
}

}  // namespace
}  // namespace kestrel::send
