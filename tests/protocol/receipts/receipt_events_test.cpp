// Incoming receipts as events, and the acknowledgement of each.
#include "tests/protocol/receipts/receipts_fixture.h"

namespace kestrel::receipts {
namespace {

using Receipts_ = ReceiptsFixture;

// Drives receipt stanzas through the simulated router into the real client and checks both
// outcomes: the events::Receipt entries in the event log and the ack node sent back. The first
// test walks a table of stanzas with the events they should give. The event log keeps growing
// across cases, so each one notes the receipt count before its push and looks past that number.
// The second test turns on synchronous acks with a handler that can report failure; flag and
// handler must be in place before the first push.
struct Expected {
  std::vector<std::string> ids;
  std::string type;
  types::JID chat;
  types::JID sender;
  bool from_me = false;
};

// One row of the table: the number of events sets how many are waited for, and whether there are
// any decides which ack is expected.
struct ReceiptCase {
  std::string name;
  binary::Node stanza;
  std::vector<Expected> events;  // empty: unparsable, acknowledged with 487
};

// Events are numbered from 1 over the whole log, so before = 2 and want = 3 reads numbers 3, 4 and
// 5. A wait that gives nothing ends the loop, and the short result then fails the caller's size
// check. Surplus events go unnoticed here; the total at the end of the test catches them.
std::vector<events::Receipt> ReceiptsSince(sim::EventLog& log, size_t before, size_t want) {
  std::vector<events::Receipt> out;
  for (size_t n = before + 1; n <= before + want; n++) {
    auto e = log.WaitFor<events::Receipt>(n);
    if (!e) break;
    out.push_back(*e);
  }
  return out;
}

TEST_F(Receipts_, EveryReceiptTypeBecomesItsEventAndIsAcknowledged) {
  const auto alice1 = J("100000000000222:1@lid");
  const auto bob = J("15550003333@s.whatsapp.net");
  auto grouped = sim::GroupedReceiptStanza(kGroup, "G1", "MSG9",
                                           {{bob, "delivery", 1700000001},
                                            {J("15550002222@s.whatsapp.net"), "read", 0},
                                            {J("15550009999@s.whatsapp.net"), "", 0}});
  // An unexpected child and a user without jid are skipped, the rest still counts.
  auto& participants = std::get<binary::Nodes>(grouped.Content)[0];
  std::get<binary::Nodes>(participants.Content).push_back(binary::Node{"frob", {}, {}});
  std::get<binary::Nodes>(participants.Content).push_back(binary::Node{"user", {{"t", std::string("1")}}, {}});
  // A receipt from a group that names no participant leaves nobody to take as the sender.
  auto no_participants = sim::ReceiptStanza({kGroup, {"G2"}, "read", 0, {}, {}});
  auto no_id = sim::ReceiptStanza({alice1, {}, "read", 0, {}, {}});
  auto bad_time = sim::ReceiptStanza({alice1, {"T1"}, "read", 0, {}, {}});
  bad_time.Attrs["t"] = std::string("soon");

  std::vector<ReceiptCase> cases = {
      {"delivered", sim::ReceiptStanza({alice1, {"D1"}, "", 0, {}, {}}), {{{"D1"}, "", kAliceLID, alice1}}},
      {"read list",
       sim::ReceiptStanza({alice1, {"R1", "R2", "R3"}, "read", 0, {}, {}}),
       {{{"R1", "R2", "R3"}, "read", kAliceLID, alice1}}},
      {"played", sim::ReceiptStanza({alice1, {"P1"}, "played", 0, {}, {}}), {{{"P1"}, "played", kAliceLID, alice1}}},
      {"group read", sim::ReceiptStanza({kGroup, {"GR"}, "read", 0, bob, {}}), {{{"GR"}, "read", kGroup, bob}}},
      {"own device",
       sim::ReceiptStanza({J("15551230000:3@s.whatsapp.net"), {"O1"}, "read-self", 0, {}, kAliceLID}),
       {{{"O1"}, "read-self", kAliceLID, J("15551230000:3@s.whatsapp.net"), true}}},
      {"grouped",
       grouped,
       {{{"MSG9"}, "", kGroup, bob},
        {{"MSG9"}, "read", kGroup, J("15550002222@s.whatsapp.net")},
        {{"MSG9"}, "", kGroup, J("15550009999@s.whatsapp.net")}}},
      {"grouped without participants", no_participants, {}},
      {"no id", no_id, {}},
      {"bad time", bad_time, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the push, or this case's own events could be counted as older ones.
    const size_t before = h.events.Count<events::Receipt>();
    ASSERT_TRUE(h.router->Push(c.stanza));
    std::optional<binary::Node> ack;
    // Polls, since the client answers on its own time, and keeps the latest ack found for this
    // stanza.
    sim::Eventually([&] {
      auto acks = sim::ClientNodesFor(*h.router, "ack", c.stanza);
      if (!acks.empty()) ack = acks.back();
      return ack.has_value();
    });
    ASSERT_TRUE(ack) << "no ack";
    // CheckAck lists what differs, so an empty list is a pass. The 0 stands for an ack without an
    // error code.
    EXPECT_EQ(sim::CheckAck(*ack, c.stanza, c.events.empty() ? 487 : 0), std::vector<std::string>{});
    // For an unparsable stanza this asks for zero events and returns at once.
    auto got = ReceiptsSince(h.events, before, c.events.size());
    ASSERT_EQ(got.size(), c.events.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].MessageIDs, c.events[i].ids);
      EXPECT_EQ(got[i].Type, c.events[i].type);
      EXPECT_EQ(got[i].Chat, c.events[i].chat);
      EXPECT_EQ(got[i].Sender, c.events[i].sender);
      EXPECT_EQ(got[i].IsFromMe, c.events[i].from_me);
    }
    if (c.events.empty()) {
      EXPECT_TRUE(h.log->Contains("Failed to parse receipt"));
    }
  }
  EXPECT_TRUE(h.log->Contains("Unexpected node in grouped receipt participants"));
  EXPECT_TRUE(h.log->Contains("Failed to parse user node"));
  // The grouped delivery user keeps its own time.
  auto first_grouped = h.events.WaitFor<events::Receipt>(6);
  // The five cases before the grouped one give one event each, so number 6 is its first user, bob,
  // whose entry was built with 1700000001.
  ASSERT_TRUE(first_grouped);
  EXPECT_EQ(first_grouped->Timestamp, std::chrono::system_clock::from_time_t(1700000001));
  // 5 single receipts and 3 from the grouped stanza. The skipped children and the three unparsable
  // stanzas must add none.
  EXPECT_EQ(h.events.Count<events::Receipt>(), 8u);
}

TEST_F(Receipts_, WithSynchronousAckAFailedHandlerWithholdsTheAck) {
  // Set before anything is pushed: the handler task reads it after the push.
  h.client->SynchronousAck = true;
  // Reports failure just for receipts whose first message ID starts with FAIL. Other events, and
  // receipts without IDs, count as handled, so their acks are not held back. Calling rfind with
  // position 0 tests the prefix without searching the rest.
  h.client->AddEventHandlerWithSuccessStatus([](const events::Event& e) {
    const auto* r = std::get_if<events::Receipt>(&e);
    return r == nullptr || r->MessageIDs.empty() || r->MessageIDs.front().rfind("FAIL", 0) != 0;
  });
  const auto alice1 = J("100000000000222:1@lid");
  auto failing = sim::ReceiptStanza({alice1, {"FAIL1"}, "read", 0, {}, {}});
  // The handler sees the message ID FAIL2, not the G3 beside it, so the grouped form fails as
  // well.
  auto grouped = sim::GroupedReceiptStanza(kGroup, "G3", "FAIL2", {{J("15550003333@s.whatsapp.net"), "read", 0}});
  auto fine = sim::ReceiptStanza({alice1, {"OK1"}, "read", 0, {}, {}});
  // A retry receipt for a message never sent is still acknowledged: the error is no reason to hear it again.
  auto unknown_retry = retry.Receipt([&] {
    sim::RetryAsk a;
    a.device = alice1;
    a.id = "NEVERSENT";
    return a;
  }());
  ASSERT_TRUE(unknown_retry);
  // The order matters: fine goes last because its ack is the sign that the three before it are
  // done.
  for (const auto* stanza : {&failing, &grouped, &*unknown_retry, &fine}) ASSERT_TRUE(h.router->Push(*stanza));
  // One handler task, in order: once the last is acknowledged, the others were handled.
  ASSERT_TRUE(sim::Eventually([&] { return !sim::ClientNodesFor(*h.router, "ack", fine).empty(); }));
  // A missing ack proves something only after the wait above; checked earlier, it could merely be
  // late.
  EXPECT_TRUE(sim::ClientNodesFor(*h.router, "ack", failing).empty());
  EXPECT_TRUE(sim::ClientNodesFor(*h.router, "ack", grouped).empty());
  auto acks = sim::ClientNodesFor(*h.router, "ack", *unknown_retry);
  ASSERT_EQ(acks.size(), 1u);
  // The ack for the unknown message carries no error either.
  EXPECT_EQ(sim::CheckAck(acks[0], *unknown_retry, 0), std::vector<std::string>{});
  EXPECT_TRUE(h.log->Contains("couldn't find message NEVERSENT"));
}

}  // namespace
}  // namespace kestrel::receipts
