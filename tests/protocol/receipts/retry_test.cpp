// Retry receipts both ways: the client answering a device that could not
// decrypt what it sent, and the client asking the service's contacts again.
#include "tests/protocol/receipts/receipts_fixture.h"

namespace kestrel::receipts {
namespace {

using Retries = ReceiptsFixture;

// Runs retries in both directions between the real client and simulated devices. In the first, a
// test sends a message, has a device ask for it again with Ask, and inspects the answers the
// client re-encrypts. In the second, the client receives damaged messages and its own retry
// receipts are inspected. Answers, log and transcript accumulate during a test, so answers are
// waited for by number and fetches compared as differences. Before asserting that nothing was
// sent, the tests wait for a later answer or a log line showing that the request was handled.
const types::JID kAlice1 = J("100000000000222:1@lid");
const types::JID kAlice2 = J("100000000000222:2@lid");
const types::JID kBob = J("100000000000333@lid");
const types::JID kErin = J("100000000000777@lid");

// An empty group means a retry in a direct chat. The recipient is not set here; a test that asks
// from the own account adds it.
sim::RetryAsk Ask(const types::JID& device, const std::string& id, int count, bool keys, types::JID group = {}) {
  sim::RetryAsk a;
  a.device = device;
  a.id = id;
  a.count = count;
  a.with_keys = keys;
  a.group = std::move(group);
  return a;
}

// Counts the client's requests for prekey bundles in the whole transcript, so a single value says
// little: compare one taken before with one taken after.
size_t Fetches(sim::NodeRouter& router) {
  return router.transcript()
      .Matching(sim::Direction::kFromClient, sim::NodeMatch("iq", "encrypt", "get", "key"))
      .size();
}

TEST_F(Retries, AnswersReEncryptForTheOneDeviceWithANewSessionWhenDue) {
  struct Step {
    std::string name;
    int count;
    bool keys;
    bool new_session;  // built from the offered keys: the device's one-time prekey is used up
  };
  const auto sent = MustSend(kAliceLID, Text("once more"));
  // The device behind kAlice1. Its stock of one-time prekeys tells whether an answer came on a new
  // session.
  auto& alice1 = *devices["alice"][1];
  const std::vector<Step> steps = {
      {"first, without keys: the session the message went out on", 1, false, false},
      {"second, with keys: a session built from them", 2, true, true},
  };
  const size_t fetches = Fetches(*h.router);
  for (size_t i = 0; i < steps.size(); i++) {
    const auto& s = steps[i];
    SCOPED_TRACE(s.name);
    const size_t prekeys_left = alice1.OneTimePreKeysLeft();
    ASSERT_TRUE(retry.Ask(Ask(kAlice1, sent.ID, s.count, s.keys)));
    // The answer number includes earlier ones for the same message and device, so step i waits for
    // number i + 1.
    auto answer = WaitAnswer(sent.ID, kAlice1, i + 1);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->message) << answer->error;
    EXPECT_EQ(answer->message->conversation(), "once more");
    // Step one must leave the stock alone. In step two the client builds a session from the
    // offered keys, and decrypting the answer uses up one prekey.
    EXPECT_EQ(alice1.OneTimePreKeysLeft(), prekeys_left - (s.new_session ? 1 : 0));
    EXPECT_EQ(answer->count, std::to_string(s.count));
    // The session is still unanswered: a prekey message, with the identity beside it.
    EXPECT_EQ(answer->enc_type, "pkmsg");
    EXPECT_NE(answer->stanza.FindChildByTag({"device-identity"}), nullptr);
    EXPECT_EQ(sim::AttrText(answer->stanza, "to"), kAlice1.String());
    EXPECT_EQ(sim::AttrText(answer->stanza, "id"), sent.ID);
    EXPECT_EQ(sim::AttrText(answer->stanza, "device_fanout"), "false");
    EXPECT_EQ(sim::AttrText(answer->stanza, "type"), "text");
    EXPECT_EQ(answer->stanza.FindChildByTag({"participants"}), nullptr);
  }
  // The second step got its keys from the retry receipt itself, so neither step needed to ask the
  // service for a bundle.
  EXPECT_EQ(Fetches(*h.router), fetches);
  // Only the asking device got anything.
  EXPECT_EQ(AnswersFrom(sent.ID, kAlice2), 0u);

  // A count that starts high makes the client fetch a new bundle itself.
  const auto second = MustSend(kAliceLID, Text("fresh start"));
  // No keys are offered this time, so a new session is possible only with a bundle fetched from
  // the service.
  ASSERT_TRUE(retry.Ask(Ask(kAlice2, second.ID, 3, false)));
  auto answer = WaitAnswer(second.ID, kAlice2);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->count, "3");
  ASSERT_TRUE(answer->message) << answer->error;
  EXPECT_EQ(answer->message->conversation(), "fresh start");
  EXPECT_EQ(Fetches(*h.router), fetches + 1);
  EXPECT_TRUE(h.log->Contains("retry count > 1 and over an hour since last recreation"));
  // Within the hour a high count alone brings no second new session.
  ASSERT_TRUE(retry.Ask(Ask(kAlice2, second.ID, 4, false)));
  answer = WaitAnswer(second.ID, kAlice2, 2);
  ASSERT_TRUE(answer && answer->message);
  EXPECT_EQ(Fetches(*h.router), fetches + 1);
  // An hour later it does.
  h.clock->Advance(kSessionRecreateInterval);
  // The same count of 4 that was turned down a moment ago; only the clock has moved.
  ASSERT_TRUE(retry.Ask(Ask(kAlice2, second.ID, 4, false)));
  answer = WaitAnswer(second.ID, kAlice2, 3);
  ASSERT_TRUE(answer && answer->message);
  // One fetch for the count of 3 and one after the hour; the request between them added none.
  EXPECT_EQ(Fetches(*h.router), fetches + 2);
}

TEST_F(Retries, TheOwnOtherDeviceGetsTheDeviceSentCopy) {
  const auto sent = MustSend(kAliceLID, Text("mine too"));
  auto ask = Ask(J("100000000000001:3@lid"), sent.ID, 1, false);
  // The ask comes from the own account, so the receipt has to name the chat the message went to.
  ask.recipient = kAliceLID;
  ASSERT_TRUE(retry.Ask(ask));
  auto answer = WaitAnswer(sent.ID, ask.device);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->message) << answer->error;
  // The own device gets the text wrapped, with the chat as destination, so that it can file the
  // message under alice and not under itself.
  ASSERT_TRUE(answer->message->has_devicesentmessage());
  EXPECT_EQ(answer->message->devicesentmessage().destinationjid(), kAliceLID.String());
  EXPECT_EQ(answer->message->devicesentmessage().message().conversation(), "mine too");
  EXPECT_EQ(sim::AttrText(answer->stanza, "recipient"), kAliceLID.String());
}

TEST_F(Retries, AGroupRetryCarriesTheSenderKeyDistribution) {
  const auto sent = MustSend(kGroup, Text("to the group"));
  ASSERT_TRUE(retry.Ask(Ask(kBob, sent.ID, 1, false, kGroup)));
  auto answer = WaitAnswer(sent.ID, kBob);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->message) << answer->error;
  EXPECT_EQ(answer->message->conversation(), "to the group");
  // The answer goes to one device but also carries the sender key, without which bob could not
  // read later group messages encrypted with it.
  ASSERT_TRUE(answer->message->has_senderkeydistributionmessage());
  EXPECT_EQ(answer->message->senderkeydistributionmessage().groupid(), kGroup.String());
  EXPECT_FALSE(answer->message->senderkeydistributionmessage().axolotlsenderkeydistributionmessage().empty());
  // The stanza is addressed to the group, and participant picks out the one device.
  EXPECT_EQ(sim::AttrText(answer->stanza, "to"), kGroup.String());
  EXPECT_EQ(sim::AttrText(answer->stanza, "participant"), kBob.String());
  // Unlike the direct answer, where device_fanout is "false", the group answer lacks the
  // attribute.
  EXPECT_EQ(answer->stanza.Attrs.count("device_fanout"), 0u);
}

TEST_F(Retries, AStrangerIsRefusedAndRequestsPastTheLimitAreDropped) {
  const auto dm = MustSend(kAliceLID, Text("for alice"));
  const auto group = MustSend(kGroup, Text("for members"));
  // Erin got neither; the answers that follow show that both were handled.
  ASSERT_TRUE(retry.Ask(Ask(kErin, dm.ID, 1, false)));
  // Offering keys and a higher count must not help a device that is no member.
  ASSERT_TRUE(retry.Ask(Ask(kErin, group.ID, 2, true, kGroup)));
  ASSERT_TRUE(retry.Ask(Ask(kAlice1, dm.ID, 1, false)));
  ASSERT_TRUE(retry.Ask(Ask(kBob, group.ID, 1, false, kGroup)));
  ASSERT_TRUE(WaitAnswer(dm.ID, kAlice1));
  ASSERT_TRUE(WaitAnswer(group.ID, kBob));
  EXPECT_EQ(AnswersFrom(dm.ID, kErin), 0u);
  EXPECT_EQ(AnswersFrom(group.ID, kErin), 0u);
  EXPECT_TRUE(h.log->Contains("the device is no recipient of the message"));

  // Nine requests per device and message are answered, the tenth is not.
  for (int i = 2; i <= kMaxIncomingRetryRequests + 1; i++) ASSERT_TRUE(retry.Ask(Ask(kAlice1, dm.ID, 1, false)));
  // The loop sends nine more after the one above, ten in all, and the ninth answer is the last one
  // expected.
  ASSERT_TRUE(WaitAnswer(dm.ID, kAlice1, kMaxIncomingRetryRequests));
  // Waits until the tenth request has been handled; without this the count below could pass before
  // a wrong tenth answer arrived.
  ASSERT_TRUE(sim::Eventually([&] { return h.log->Contains("internal retry counter is 10"); }));
  EXPECT_EQ(AnswersFrom(dm.ID, kAlice1), static_cast<size_t>(kMaxIncomingRetryRequests));
  // The refused request is counted too: 9 + 1 = 10.
  EXPECT_EQ(receipts->IncomingRetryRequests(kAlice1, dm.ID), kMaxIncomingRetryRequests + 1);
}

TEST_F(Retries, PastTheCacheTheStoreOrTheCallbackServesTheMessage) {
  // On just while the first message is sent, so that this one reaches the store and the many after
  // it do not.
  receipts->UseRetryMessageStore = true;
  const auto first = MustSend(kAliceLID, Text("number 0"));
  receipts->UseRetryMessageStore = false;
  // As many messages as the cache holds, which pushes the first one out.
  for (size_t i = 1; i <= send::kRecentMessagesSize; i++) MustSend(kAliceLID, Text("number " + std::to_string(i)));
  EXPECT_EQ(sender->recentMessages().getRecentMessage(kAliceLID, first.ID), nullptr);

  // Without the store and without a callback, nothing answers.
  ASSERT_TRUE(retry.Ask(Ask(kAlice1, first.ID, 1, false)));
  // The log line shows the request was handled, so the zero below is not just an early look.
  ASSERT_TRUE(sim::Eventually([&] { return h.log->Contains("couldn't find message " + first.ID); }));
  EXPECT_EQ(AnswersFrom(first.ID, kAlice1), 0u);

  // The store is still off at this point, so the answer that follows can come from nowhere but
  // this callback.
  receipts->SetGetMessageForRetry([&](const types::JID& from, const types::JID& chat, const std::string& id) {
    EXPECT_EQ(from, kAlice1);
    EXPECT_EQ(chat, kAliceLID);
    auto m = std::make_shared<WAWebProtobufsE2E::Message>(Text("from the application"));
    return id == first.ID ? m : nullptr;
  });
  ASSERT_TRUE(retry.Ask(Ask(kAlice1, first.ID, 1, false)));
  auto answer = WaitAnswer(first.ID, kAlice1);
  ASSERT_TRUE(answer && answer->message);
  EXPECT_EQ(answer->message->conversation(), "from the application");

  // The callback stays set, so getting "number 0" back shows that the store is asked before it.
  receipts->UseRetryMessageStore = true;
  ASSERT_TRUE(retry.Ask(Ask(kAlice1, first.ID, 1, false)));
  // Number 2, because the request that found no message produced no answer to count.
  answer = WaitAnswer(first.ID, kAlice1, 2);
  ASSERT_TRUE(answer && answer->message);
  EXPECT_EQ(answer->message->conversation(), "number 0");
}

TEST_F(Retries, PreRetryCallbackCanCancelTheAnswer) {
  const auto sent = MustSend(kAliceLID, Text("maybe"));
  std::atomic<int> asked{0};
  receipts->SetPreRetryCallback(
      [&](const events::Receipt& r, const std::string& id, int count, const WAWebProtobufsE2E::Message& m) {
        EXPECT_EQ(r.Sender, kAlice1);
        EXPECT_EQ(id, sent.ID);
        EXPECT_EQ(m.conversation(), "maybe");
        // Returning false cancels the answer. The first call makes asked 1 and returns false
        // whatever the count; the second makes it 2 and returns true for count 2.
        return ++asked > 1 && count == 2;
      });
  ASSERT_TRUE(retry.Ask(Ask(kAlice1, sent.ID, 1, false)));
  ASSERT_TRUE(retry.Ask(Ask(kAlice1, sent.ID, 2, true)));
  auto answer = WaitAnswer(sent.ID, kAlice1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->count, "2");
  // Two requests, one answer: the cancelled one must not turn up late.
  EXPECT_EQ(AnswersFrom(sent.ID, kAlice1), 1u);
  EXPECT_TRUE(h.log->Contains("Cancelled retry receipt in PreRetryCallback"));
}

TEST_F(Retries, AContactThatLostItsSessionRecoversAndGetsTheMessageOnce) {
  // From here the simulated devices ask by themselves when they cannot decrypt.
  retry.AskOnFailure();
  // Sets up the session that is dropped below.
  MustSend(kAliceLID, Text("before"));
  // The client's address as alice's device knows it, which is the key of the session to drop.
  const auto client = J("100000000000001:7@lid").SignalAddress();
  devices["alice"][1]->DropSession(client.Name, client.DeviceID);
  const auto sent = MustSend(kAliceLID, Text("after the loss"));
  ASSERT_TRUE(sim::Eventually([&] {
    for (auto& a : retry.Answers(sent.ID)) {
      if (a.device == kAlice1 && a.message) return true;
    }
    return false;
  }));
  auto asked = retry.Asked(sent.ID);
  // The first answer uses the client's old session, which the device no longer has, so it fails as
  // well. The second receipt offers keys, and the answer on the new session can be read.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].with_keys);
  EXPECT_EQ(asked[0].count, 1);
  EXPECT_TRUE(asked[1].with_keys);
  EXPECT_EQ(asked[1].count, 2);
  size_t decrypted = 0;
  for (auto& a : retry.Answers(sent.ID)) decrypted += a.device == kAlice1 && a.message ? 1 : 0;
  EXPECT_EQ(decrypted, 1u);
  // The new session carries on: the next message needs no retry.
  const auto next = MustSend(kAliceLID, Text("and on"));
  auto d = Delivered(next.ID);
  size_t reached = 0;
  // Looks for a payload to device 1 that decrypted; p.message is empty when it did not.
  for (auto& p : d.payloads) reached += p.to.User == kAlice1.User && p.to.Device == 1 && p.message ? 1 : 0;
  EXPECT_EQ(reached, 1u);
  EXPECT_TRUE(retry.Asked(next.ID).empty());
}

TEST_F(Retries, TheClientRecoversFromAContactThroughItsKeysAndSeesTheMessageOnce) {
  auto& alice0 = *devices["alice"][0];
  sim::WriteOptions opts;
  opts.fault = sim::StanzaFault::kCorruptCiphertext;
  auto stanza = writer->Direct(alice0, Text("hello again"), opts);
  ASSERT_TRUE(stanza) << stanza.error().Message();
  // The copy sent for the first retry is damaged too: only the keys of the second help.
  retry.Remember(devices["alice"][0], *stanza, Text("hello again"), 1);
  ASSERT_TRUE(h.router->Push(*stanza));
  const std::string id = sim::AttrText(*stanza, "id");
  std::optional<events::Message> got;
  ASSERT_TRUE(sim::Eventually([&] {
    // Starts again at event 1 on every poll and stops at the first number that does not arrive
    // within a millisecond, so events for other messages do not hide this one.
    for (size_t n = 1; auto m = h.events.WaitFor<events::Message>(n, std::chrono::milliseconds(1)); n++) {
      if (m->Info.ID == id) got = m;
    }
    return got.has_value();
  }));
  EXPECT_EQ(got->Message_->conversation(), "hello again");
  auto resent = retry.Resent(id);
  // One copy for each retry receipt: the damaged first one and the readable second one.
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(sim::AttrText(resent[0].GetChildren()[0], "count"), "1");
  EXPECT_EQ(sim::AttrText(resent[1].GetChildren()[0], "count"), "2");
  // A prekey message, since alice builds a new session from the keys in the client's second
  // receipt.
  EXPECT_EQ(sim::AttrText(resent[1].GetChildren()[0], "type"), "pkmsg");

  // A later message on the rebuilt session arrives, and the first is still there once.
  auto later = writer->Direct(alice0, Text("later"));
  ASSERT_TRUE(later);
  ASSERT_TRUE(h.router->Push(*later));
  const std::string later_id = sim::AttrText(*later, "id");
  ASSERT_TRUE(sim::Eventually([&] {
    for (size_t n = 1; auto m = h.events.WaitFor<events::Message>(n, std::chrono::milliseconds(1)); n++) {
      if (m->Info.ID == later_id) return true;
    }
    return false;
  }));
  // Counted after the later message has arrived, so that a second copy of the first had time to
  // show up.
  size_t copies = 0;
  for (size_t n = 1; auto m = h.events.WaitFor<events::Message>(n, std::chrono::milliseconds(1)); n++) {
    copies += m->Info.ID == id ? 1 : 0;
  }
  EXPECT_EQ(copies, 1u);
}

TEST_F(Retries, AFloodOfUndecryptableMessagesUsesUpOnlyAFewFreshPreKeys) {
  auto& alice0 = *devices["alice"][0];
  sim::WriteOptions opts;
  opts.fault = sim::StanzaFault::kCorruptCiphertext;
  // Four messages more than one sender may draw fresh prekeys for, so the limit is passed with
  // some to spare.
  const size_t flood = receive::kMaxRetryPreKeysPerSender + 4;
  std::vector<binary::Node> stanzas;
  for (size_t i = 0; i < flood; i++) {
    auto s = writer->Direct(alice0, Text("junk"), opts);
    ASSERT_TRUE(s) << s.error().Message();
    stanzas.push_back(*s);
  }
  // Every copy comes twice: the second retry receipt of each would carry keys.
  for (const auto& s : stanzas) {
    ASSERT_TRUE(h.router->Push(s));
    ASSERT_TRUE(h.router->Push(s));
  }
  std::vector<binary::Node> second;
  ASSERT_TRUE(sim::Eventually([&] {
    // An earlier poll may have stopped halfway, and its partial list must not be added to.
    second.clear();
    for (const auto& s : stanzas) {
      auto got = sim::ClientNodesFor(*h.router, "receipt", s);
      // The second receipt is the one that may carry keys, so every stanza needs two before the
      // check can start.
      if (got.size() < 2) return false;
      second.push_back(got[1]);
    }
    return true;
  }));
  size_t with_keys = 0;
  for (const auto& r : second) {
    EXPECT_EQ(sim::AttrText(r, "type"), "retry");
    with_keys += r.FindChildByTag({"keys"}) != nullptr ? 1 : 0;
  }
  // Exactly the limit. The other four are still sent as retry receipts, as the type check in the
  // loop shows, but without keys.
  EXPECT_EQ(with_keys, receive::kMaxRetryPreKeysPerSender);
  EXPECT_TRUE(h.log->Contains("used up its fresh prekeys for now"));
}

}  // namespace
}  // namespace kestrel::receipts
