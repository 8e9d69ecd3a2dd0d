// The map of messages waiting for a read receipt: what enters it, its bound, and what a failed receipt leaves in it.
// The host tests (tests/session_host/read_receipts_test.cpp) cover the modes against the simulated service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "linked_handler.h"
#include "session/handler.h"
#include "session/mark_read.h"
#include "test_content.h"

namespace kestrel::session {
namespace {

using testing::FakeAccount;
using testing::FakeHost;
using testing::J;

constexpr char kContact[] = "4915550001@s.whatsapp.net";
constexpr char kGroup[] = "120363000000000001@g.us";

types::MessageInfo Info(const std::string& id, const std::string& chat, const std::string& sender,
                        bool from_me = false) {
  types::MessageInfo info;
  info.ID = id;
  info.Chat = J(chat);
  info.Sender = J(sender);
  info.IsFromMe = from_me;
  return info;
}

// Fixture for the deferred-receipt map. Its send hook replaces the real one: it records the ids of
// each call, wakes anyone waiting on changed_, and reports an error while fail_ is set.
class ReadReceiptMapTest : public testing::LinkedHandlerTest {
 protected:
  void SetUp() override {
    LinkedHandlerTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the lines below would use h_ even if it was never set up.
    if (HasFatalFailure()) return;
    // With "never", messages still enter the map but stay there until a test calls
    // send_chat_receipts itself.
    FakeHost::Get().SetSetting(FakeAccount(0), "send-receipt", std::string("never"));
    h_->outgoing.mark_read = [this](const Context&, const std::vector<std::string>& ids, const types::JID&,
                                    const types::JID&) -> Status {
      // The ids are recorded before fail_ is looked at, so sent_ lists failed attempts too. The
      // lock matters because the "immediately" test waits for this hook to be called from another
      // thread.
      std::lock_guard lock(mu_);
      sent_.push_back(ids);
      changed_.notify_all();
      if (fail_) return Fail(Error::New("websocket not connected"));
      return Ok();
    };
  }

  // Returns a copy of one chat's map, keyed by sender and taken under its mutex. A chat without an
  // entry gives an empty map.
  std::map<types::JID, std::vector<std::string>> Waiting(const char* chat) {
    std::lock_guard lock(h_->deferredReceiptsMu);
    auto it = h_->deferredReceipts.find(J(chat));
    return it == h_->deferredReceipts.end() ? std::map<types::JID, std::vector<std::string>>{} : it->second;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> sent_;
  bool fail_ = false;
};

// Devices 3 and 5 of the same sender fall under one key, the address without a device, and A2 is
// kept once though it is offered twice.
TEST_F(ReadReceiptMapTest, OnlyOthersMessagesWaitGroupedBySenderWithoutDevice) {
  defer_read_receipt(*h_, Info("A1", kContact, "4915550001:3@s.whatsapp.net"), J(kContact));
  defer_read_receipt(*h_, Info("A2", kContact, "4915550001:5@s.whatsapp.net"), J(kContact));
  defer_read_receipt(*h_, Info("A2", kContact, "4915550001:5@s.whatsapp.net"), J(kContact));  // delivered again
  defer_read_receipt(*h_, Info("MINE", kContact, "4915112345678:7@s.whatsapp.net", true), J(kContact));
  // A status is shown in its author's conversation, but it is no message of that chat.
  defer_read_receipt(*h_, Info("S1", "status@broadcast", "4915550001@s.whatsapp.net"), J(kContact));
  auto waiting = Waiting(kContact);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[J(kContact)], (std::vector<std::string>{"A1", "A2"}));
}

// With a cap of N, BOB0 plus N + 5 of Ann's messages make N + 6, so six must go. They are ANN0 to
// ANN5, which leaves N - 1 of hers, ANN6 to ANN(N + 4). Dropping the oldest of the whole chat
// would have lost BOB0 first.
TEST_F(ReadReceiptMapTest, AChatKeepsAtMostItsCapTheOldestOfTheBusiestSenderGoingFirst) {
  const std::string ann = "4915550001@s.whatsapp.net", bob = "4915550002@s.whatsapp.net";
  defer_read_receipt(*h_, Info("BOB0", kGroup, bob), J(kGroup));
  for (size_t i = 0; i < kDeferredReceiptsPerChat + 5; ++i) {
    defer_read_receipt(*h_, Info("ANN" + std::to_string(i), kGroup, ann), J(kGroup));
  }
  auto waiting = Waiting(kGroup);
  EXPECT_EQ(waiting[J(bob)], std::vector<std::string>{"BOB0"});
  const auto& anns = waiting[J(ann)];
  ASSERT_EQ(anns.size(), kDeferredReceiptsPerChat - 1);
  EXPECT_EQ(anns.front(), "ANN6");
  EXPECT_EQ(anns.back(), "ANN" + std::to_string(kDeferredReceiptsPerChat + 4));
}

TEST_F(ReadReceiptMapTest, AFailedReceiptLeavesItsIdsWaitingForTheNextTrigger) {
  fail_ = true;
  defer_read_receipt(*h_, Info("A1", kContact, kContact), J(kContact));
  send_chat_receipts(*h_, Context(), J(kContact));
  // A1 must still be there after the failed attempt, ahead of the newcomer, for the next send to
  // carry both in order.
  defer_read_receipt(*h_, Info("A2", kContact, kContact), J(kContact));
  EXPECT_EQ(Waiting(kContact)[J(kContact)], (std::vector<std::string>{"A1", "A2"}));
  EXPECT_TRUE(Logged("Sending read receipt failed"));

  fail_ = false;
  send_chat_receipts(*h_, Context(), J(kContact));
  EXPECT_TRUE(Waiting(kContact).empty());
  std::lock_guard lock(mu_);
  EXPECT_EQ(sent_, (std::vector<std::vector<std::string>>{{"A1"}, {"A1", "A2"}}));
}

TEST_F(ReadReceiptMapTest, ImmediatelySendsFromTheReceiptWorker) {
  FakeHost::Get().SetSetting(FakeAccount(0), "send-receipt", std::string("immediately"));
  defer_read_receipt(*h_, Info("A1", kContact, kContact), J(kContact));
  std::unique_lock lock(mu_);
  // wait_for releases mu_ while it sleeps, which lets the hook record the ids; the predicate also
  // covers a receipt sent before the wait began.
  ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !sent_.empty(); }));
  EXPECT_EQ(sent_[0], std::vector<std::string>{"A1"});
}

TEST_F(ReadReceiptMapTest, AnAddressThatDoesNotParseIsIgnoredWithoutALogLine) {
  FakeHost::Get().SetSetting(FakeAccount(0), "send-receipt", std::string("on-interact"));
  defer_read_receipt(*h_, Info("A1", kContact, kContact), J(kContact));
  const size_t lines = FakeHost::Get().LogLines().size();
  for (const char* who : {"", "+", "@s.whatsapp.net"}) lark_session_mark_read_conversation(FakeAccount(0), who);
  lark_session_mark_read_conversation(FakeAccount(0), nullptr);
  EXPECT_EQ(FakeHost::Get().LogLines().size(), lines);
  EXPECT_EQ(Waiting(kContact).size(), 1u);
}

}  // namespace
}  // namespace kestrel::session
