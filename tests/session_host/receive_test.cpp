// Messages the simulated contacts write reach the host's conversations: one-to-one texts in the contact's IM under
// its push name, group texts in the chat under their author, and what the user typed on the phone as sent.
#include <algorithm>
#include <string>
#include <vector>

#include "sim_host_test.h"

namespace kestrel::testing {
namespace {

constexpr char kAlice[] = "15550002222@s.whatsapp.net";
constexpr char kBob[] = "15550003333@s.whatsapp.net";
constexpr char kGroup[] = "120363000000000001@g.us";

class SessionReceiveTest : public SimHostTest {
 protected:
  void SetUp() override {
    SimHostTest::SetUp();
    if (HasFatalFailure()) return;
    // Before the login: the service keeps the prekeys the client uploads, and its contacts write with them.
    ASSERT_TRUE(Sim("contacts")) << sim_error_;
    account_ = NewAccount();
    SeedLinkedDevice(account_);
    ConnectLinked(account_);
  }

  // The messages written into the conversation so far, after waiting for n of them.
  std::vector<ConversationWrite> WaitForWrites(const std::string& conversation, size_t n) {
    PumpUntil([&] { return host_->WritesTo(conversation).size() >= n; });
    auto writes = host_->WritesTo(conversation);
    EXPECT_GE(writes.size(), n) << conversation;
    return writes;
  }

  PurpleAccount* account_ = nullptr;
};

TEST_F(SessionReceiveTest, OneToOneTextsAppearInTheContactsIMWithItsPushName) {
  const std::vector<std::string> texts = {"Hello from Alice", "second", "a <b>third</b> & more"};
  for (const auto& text : texts) Phone("write alice " + text);
  auto writes = WaitForWrites(kAlice, texts.size());
  ASSERT_EQ(writes.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(writes[i].who, kAlice);
    EXPECT_NE(writes[i].flags & PURPLE_MESSAGE_RECV, 0);
    EXPECT_EQ(writes[i].flags & PURPLE_MESSAGE_SEND, 0);
  }
  EXPECT_EQ(writes[0].message, "Hello from Alice");
  EXPECT_EQ(writes[1].message, "second");
  // The host shows markup: what the contact typed is escaped once.
  EXPECT_EQ(writes[2].message, "a &lt;b&gt;third&lt;/b&gt; &amp; more");
  PurpleBuddy* buddy = purple_find_buddy(account_, kAlice);
  ASSERT_NE(buddy, nullptr);
  EXPECT_STREQ(purple_buddy_get_alias(buddy), "Alice Example");
}

// Whatever the contact writes before and after, the damaged text is asked for again and shows once, in its place.
TEST_F(SessionReceiveTest, ADamagedTextIsAskedForAgainAndShowsOnce) {
  Phone("write alice before");
  WaitForWrites(kAlice, 1);
  Phone("garbled alice damaged on the way");
  PumpUntil([&] {
    for (const auto& w : host_->WritesTo(kAlice)) {
      if (w.message == "damaged on the way") return true;
    }
    return false;
  });
  Phone("write alice after");
  PumpUntil([&] { return !host_->WritesTo(kAlice).empty() && host_->WritesTo(kAlice).back().message == "after"; });
  std::vector<std::string> texts;
  for (const auto& w : host_->WritesTo(kAlice)) texts.push_back(w.message);
  const std::vector<std::string> want = {"before", "damaged on the way", "after"};
  std::vector<std::string> shown;
  for (const auto& t : texts) {
    if (std::find(want.begin(), want.end(), t) != want.end()) shown.push_back(t);
  }
  EXPECT_EQ(shown, want) << ::testing::PrintToString(texts);
  // One retry receipt ("to|type|name"), answered at the first ask.
  const std::string retries = Sim("sent receipt retry").value_or("?");
  EXPECT_EQ(retries, std::string(kAlice) + "|retry|") << retries;
}

bool AnyWriteHas(const std::vector<ConversationWrite>& writes, const std::string& needle) {
  return std::any_of(writes.begin(), writes.end(),
                     [&](const ConversationWrite& w) { return w.message.find(needle) != std::string::npos; });
}

// The console shows what a contact does besides writing: typing and pausing, editing and deleting its last message.
TEST_F(SessionReceiveTest, TheConsolesContactTypesPausesEditsAndDeletes) {
  PurpleConversation* conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, kAlice);
  auto typing = [&] { return purple_conv_im_get_typing_state(PURPLE_CONV_IM(conv)); };
  EXPECT_EQ(Sim("phone typing alice").value_or(sim_error_), "phone: alice is typing");
  EXPECT_TRUE(PumpUntil([&] { return typing() == PURPLE_TYPING; }));
  EXPECT_EQ(Sim("phone paused alice").value_or(sim_error_), "phone: alice stopped typing");
  EXPECT_TRUE(PumpUntil([&] { return typing() == PURPLE_NOT_TYPING; }));

  EXPECT_EQ(Sim("phone edit alice Lunch at one?").value_or(sim_error_),
            "phone: Alice Example has written nothing yet");
  Phone("write alice Lunch at noon?");
  WaitForWrites(kAlice, 1);
  EXPECT_EQ(Sim("phone edit alice Lunch at one?").value_or(sim_error_).rfind("phone: alice edited ", 0), 0u);
  EXPECT_TRUE(PumpUntil([&] { return AnyWriteHas(host_->WritesTo(kAlice), "Lunch at one?"); }));
  EXPECT_EQ(Sim("phone delete alice").value_or(sim_error_).rfind("phone: alice deleted ", 0), 0u);
  EXPECT_TRUE(PumpUntil([&] { return AnyWriteHas(host_->WritesTo(kAlice), "deleted"); }))
      << ::testing::PrintToString(host_->WritesTo(kAlice).size());
}

// "read alice" and "played alice": the contact's receipts for the last message the client sent it.
TEST_F(SessionReceiveTest, TheConsolesContactReadsAndPlaysWhatTheClientSent) {
  EXPECT_EQ(Sim("phone read alice").value_or(sim_error_), "phone: the client has sent Alice Example nothing yet");
  serv_send_im(purple_account_get_connection(account_), kAlice, "Hello Alice", static_cast<PurpleMessageFlags>(0));
  std::string answer;
  ASSERT_TRUE(PumpUntil([&] {
    answer = Sim("phone read alice").value_or(sim_error_);
    return answer.rfind("phone: alice read ", 0) == 0;
  })) << answer;
  const std::string id = answer.substr(std::string("phone: alice read ").size());
  EXPECT_TRUE(PumpUntil([&] {
    for (const DebugLine& line : host_->DebugLines()) {
      if (line.text.find(id) != std::string::npos && line.text.find("was read by") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(Sim("phone played alice").value_or(sim_error_), "phone: alice played " + id);
}

TEST_F(SessionReceiveTest, AGroupMessageAppearsInTheChatUnderItsAuthor) {
  Phone("group bob Hello, group");
  Phone("group bob still here");
  auto writes = WaitForWrites(kGroup, 2);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].who, kBob);
  EXPECT_EQ(writes[0].message, "Hello, group");
  EXPECT_EQ(writes[1].message, "still here");
  EXPECT_NE(writes[0].flags & PURPLE_MESSAGE_RECV, 0);
}

TEST_F(SessionReceiveTest, AMessageTypedOnThePhoneAppearsAsSent) {
  Phone("mine alice typed on my phone");
  auto writes = WaitForWrites(kAlice, 1);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].message, "typed on my phone");
  // Sent by the user, on another device.
  EXPECT_NE(writes[0].flags & PURPLE_MESSAGE_SEND, 0);
  EXPECT_NE(writes[0].flags & PURPLE_MESSAGE_REMOTE_SEND, 0);
  EXPECT_EQ(writes[0].flags & PURPLE_MESSAGE_RECV, 0);
}

}  // namespace
}  // namespace kestrel::testing
