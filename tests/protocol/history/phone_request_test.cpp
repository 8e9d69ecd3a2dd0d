// Asking the own phone for a message this device cannot decrypt: the delayed
// request, its cancellation when the message decrypts after all, and the
// phone's placeholder answer turned into a Message event.
#include "tests/protocol/history/history_fixture.h"

namespace kestrel::history {
namespace {

// Delivers stanzas the client cannot open and follows the request to the phone: counted by Pending
// while it is delayed, found in PeerMessages once sent, and answered by a stanza from Phone(). The
// delay passes only when a test advances history_clock, so "not sent yet" can be checked without a
// race against real time. Messages marked unavailable skip the delay. The option is off by
// default, so each test that expects a request sets it before it delivers.
const types::JID kGroup = J("120363000000000009@g.us");

// A fixed ID lets a test send the same message again, find it in the log and match it with the
// phone's copy.
sim::WriteOptions WithID(const std::string& id) {
  sim::WriteOptions o;
  o.id = id;
  return o;
}

WAWebProtobufsHistorySync::WebMessageInfo Resent(const std::string& id, const types::JID& sender,
                                                 const std::string& text) {
  WAWebProtobufsHistorySync::WebMessageInfo web;
  // In a group the key's remote JID is the chat and the author goes into participant; the resent
  // event takes its Chat and Sender from these two.
  web.mutable_key()->set_remotejid(kGroup.String());
  web.mutable_key()->set_id(id);
  web.mutable_key()->set_participant(sender.String());
  web.mutable_message()->set_conversation(text);
  web.set_messagetimestamp(1700000200);
  web.set_pushname("Bob Example");
  return web;
}

using PhoneRequestFixture = HistoryFixture;

TEST_F(PhoneRequestFixture, TheOwnPhoneResendsAMessageThatCannotBeDecrypted) {
  h.client->AutomaticMessageRerequestFromPhone = true;
  // Without the sender key the client has no means to decrypt the group message, which is what
  // starts the delayed request.
  auto lost = writer->GroupWithoutSenderKey(*bob, kGroup, sim::TextMessage("lost"), WithID("3EB0LOST0001"));
  ASSERT_TRUE(lost);
  ASSERT_TRUE(DeliverAndWait(*lost, "receipt"));
  ASSERT_TRUE(sim::Eventually([&] { return phone_requests->Pending() == 1; }));
  // Pending can rise before the request sleeps on the clock. Advancing too early could let the
  // sleep begin at the later time, and the request would then never become due.
  ASSERT_TRUE(history_clock->WaitForSleepers(1));
  EXPECT_TRUE(PeerMessages().empty());
  history_clock->Advance(kPhoneRequestDelay);
  ASSERT_TRUE(sim::Eventually([&] { return PeerMessages().size() == 1; }));
  EXPECT_EQ(phone_requests->Pending(), 0u);

  phone_history->Keep(Resent("3EB0LOST0001", bob->jid(), "found again"));
  auto answer = phone_history->AnswerUnavailableRequest(PeerMessages()[0], "req-0001");
  ASSERT_TRUE(answer) << answer.error().Message();
  // A named copy is needed: PeerMessages returns a temporary vector, and the reference taken next
  // would otherwise point into a destroyed message.
  const auto request = PeerMessages()[0];
  const auto& key =
      request.protocolmessage().peerdataoperationrequestmessage().placeholdermessageresendrequest(0).messagekey();
  EXPECT_EQ(key.remotejid(), kGroup.String());
  EXPECT_EQ(key.participant(), bob->jid().String());
  EXPECT_FALSE(key.fromme());

  auto stanza = writer->Direct(Phone(), *answer);
  ASSERT_TRUE(stanza);
  ASSERT_TRUE(mailbox->Deliver(*stanza));
  std::optional<events::Message> resent;
  ASSERT_TRUE(sim::Eventually([&] {
    for (size_t i = 1; i <= h.events.Count<events::Message>(); ++i) {
      auto m = h.events.WaitFor<events::Message>(i, std::chrono::milliseconds(0));
      // A filled UnavailableRequestID tells the phone's answer from other Message events, so the
      // search does not depend on their order.
      if (m && !m->UnavailableRequestID.empty()) resent = m;
    }
    return resent.has_value();
  }));
  EXPECT_EQ(resent->UnavailableRequestID, "req-0001");
  EXPECT_EQ(resent->Info.ID, "3EB0LOST0001");
  EXPECT_EQ(resent->Info.Chat, kGroup);
  EXPECT_EQ(resent->Info.Sender, bob->jid());
  EXPECT_TRUE(resent->Info.IsGroup);
  EXPECT_EQ(resent->Info.PushName, "Bob Example");
  ASSERT_TRUE(resent->Message_);
  EXPECT_EQ(resent->Message_->conversation(), "found again");
  EXPECT_TRUE(resent->SourceWebMsg);
}

TEST_F(PhoneRequestFixture, AMessageThatDecryptsAfterAllCancelsTheRequest) {
  h.client->AutomaticMessageRerequestFromPhone = true;
  auto lost = writer->GroupWithoutSenderKey(*bob, kGroup, sim::TextMessage("late"), WithID("3EB0LATE0001"));
  ASSERT_TRUE(lost);
  ASSERT_TRUE(DeliverAndWait(*lost, "receipt"));
  ASSERT_TRUE(sim::Eventually([&] { return phone_requests->Pending() == 1; }));
  // Same ID and text, but this time in a form the client can decrypt. The ID is what ties it to
  // the waiting request.
  auto again = writer->Group(*bob, kGroup, sim::TextMessage("late"), true, WithID("3EB0LATE0001"));
  ASSERT_TRUE(again);
  ASSERT_TRUE(mailbox->Deliver(*again));
  ASSERT_TRUE(sim::Eventually([&] { return phone_requests->Pending() == 0; }));
  EXPECT_TRUE(h.log->Contains("Cancelled delayed request for message 3EB0LATE0001 from phone"));
  // Moves past the time at which the request would have been due. An empty peer log after that
  // shows it was really cancelled and not merely dropped from the count.
  history_clock->Advance(kPhoneRequestDelay);
  Settle();
  EXPECT_TRUE(PeerMessages().empty());
}

TEST_F(PhoneRequestFixture, AnUnavailableMessageIsAskedForAtOnceUnlessThePhoneCannotHaveIt) {
  h.client->AutomaticMessageRerequestFromPhone = true;
  struct Case {
    const char* type;
    size_t requests;
  };
  // The phone is not asked for the first two types; only the last leads to a request.
  const Case cases[] = {{"view_once", 0}, {"sender_drop", 0}, {"hosted", 1}};
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto stanza = writer->ViewOnceUnavailable(*bob);
    for (auto& child : std::get<binary::Nodes>(stanza.Content)) {
      if (child.Tag == "unavailable") child.Attrs["type"] = std::string(c.type);
    }
    // The request goes out before the acknowledgement, without the delay of a retry.
    ASSERT_TRUE(DeliverAndWait(stanza, "ack"));
    // The peer log is never cleared, so the expected size is a running total: 0, 0, then 1.
    asked += c.requests;
    ASSERT_EQ(PeerMessages().size(), asked);
    EXPECT_EQ(phone_requests->Pending(), 0u);
  }
  // Off, as by default: nothing is asked.
  h.client->AutomaticMessageRerequestFromPhone = false;
  auto off = writer->ViewOnceUnavailable(*bob);
  // Uses the type that was asked for above, so only the option can hold the request back.
  std::get<binary::Nodes>(off.Content)[0].Attrs["type"] = std::string("hosted");
  ASSERT_TRUE(DeliverAndWait(off, "ack"));
  EXPECT_EQ(PeerMessages().size(), asked);
  // The single entry is the request for the hosted message. In a direct chat the key's remote JID
  // is the sender.
  const auto request = PeerMessages()[0];
  const auto& key =
      request.protocolmessage().peerdataoperationrequestmessage().placeholdermessageresendrequest(0).messagekey();
  EXPECT_EQ(key.remotejid(), bob->jid().String());
}

TEST_F(PhoneRequestFixture, NothingIsAskedWhenTheOptionIsOff) {
  auto lost = writer->GroupWithoutSenderKey(*bob, kGroup, sim::TextMessage("off"), WithID("3EB0OFF00001"));
  ASSERT_TRUE(lost);
  ASSERT_TRUE(DeliverAndWait(*lost, "receipt"));
  // There is no event for a request that is not made, so the client is left to settle before the
  // count is read.
  Settle();
  EXPECT_EQ(phone_requests->Pending(), 0u);
}

}  // namespace
}  // namespace kestrel::history
