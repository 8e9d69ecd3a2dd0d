// Read receipts reach the simulated contacts when the "send-receipt" setting says so: on arrival, when the user has
// just seen the conversation, or when the user answers in it; and never with "never". The service checks each
// receipt field by field (read-receipt-problems).
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim_host_test.h"

namespace kestrel::testing {
namespace {

constexpr char kAlice[] = "15550002222@s.whatsapp.net";
constexpr char kBob[] = "15550003333@s.whatsapp.net";
constexpr char kGroup[] = "120363000000000001@g.us";

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

// One receipt as the service received it.
struct Receipt {
  std::string type, to, participant, t;
  std::vector<std::string> ids;
  std::string items;
};

class ReadReceiptsTest : public SimHostTest {
 protected:
  // Logs in with "send-receipt" set to mode; nullopt leaves the setting unset.
  void Start(const std::optional<std::string>& mode) {
    ASSERT_TRUE(Sim("contacts")) << sim_error_;
    std::map<std::string, Setting> settings;
    if (mode) settings.emplace("send-receipt", *mode);
    account_ = NewAccount(kUser, settings);
    SeedLinkedDevice(account_);
    ConnectLinked(account_);
    // Answers from the contacts would be messages waiting for receipts of their own.
    for (const char* who : {"alice", "bob"}) {
      ASSERT_TRUE(Sim(std::string("phone answer ") + who + " silent")) << sim_error_;
    }
  }

  // Someone writes text ("write alice", "group bob", "mine alice"); returns the message id once the host shows the
  // text in the conversation (other lines there, such as a failed answer's, do not count).
  std::string Write(const std::string& who, const std::string& text, const std::string& conversation) {
    Phone(who + " " + text);
    EXPECT_TRUE(PumpUntil([&] {
      for (const auto& w : host_->WritesTo(conversation)) {
        if (w.message == text) return true;
      }
      return false;
    })) << text;
    auto pushed = Split(Sim("pushed message").value_or(""), ';');
    return pushed.empty() ? std::string() : Split(pushed.back(), '|')[0];
  }

  std::vector<Receipt> Receipts() {
    std::vector<Receipt> out;
    for (const auto& line : Split(Sim("read-receipts").value_or(""), ';')) {
      auto f = Split(line + "|", '|');  // the trailing field may be empty
      if (f.size() < 6) {
        ADD_FAILURE() << "receipt line " << line;
        continue;
      }
      out.push_back(Receipt{f[0], f[1], f[2], f[3], Split(f[4], ','), f[5]});
    }
    return out;
  }
  // The receipts once there are at least n (15 s at most), with no broken field.
  std::vector<Receipt> WaitForReceipts(size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    auto receipts = Receipts();
    while (receipts.size() < n && std::chrono::steady_clock::now() < until) {
      host_->PumpFor(std::chrono::milliseconds(50));
      receipts = Receipts();
    }
    EXPECT_GE(receipts.size(), n);
    EXPECT_EQ(Sim("read-receipt-problems").value_or("?"), "");
    return receipts;
  }

  PurpleConversation* Conversation(const char* name) {
    return purple_find_conversation_with_account(PURPLE_CONV_TYPE_ANY, name, account_);
  }
  // What a UI does when the user looks at a conversation with unseen messages.
  void See(const char* name) {
    PurpleConversation* conv = Conversation(name);
    ASSERT_NE(conv, nullptr) << name;
    purple_conversation_set_data(conv, "unseen-count", GINT_TO_POINTER(1));
    purple_conversation_update(conv, PURPLE_CONV_UPDATE_UNSEEN);
    purple_conversation_set_data(conv, "unseen-count", GINT_TO_POINTER(0));
    purple_conversation_update(conv, PURPLE_CONV_UPDATE_UNSEEN);
  }
  void Answer(const char* name, const char* text) {
    PurpleConversation* conv = Conversation(name);
    ASSERT_NE(conv, nullptr) << name;
    purple_conv_im_send(PURPLE_CONV_IM(conv), text);
  }

  PurpleAccount* account_ = nullptr;
};

enum class Step { kArrival, kSeen, kAnswer, kNone };

struct ModeCase {
  const char* name;
  std::optional<std::string> setting;
  Step sends_at;
};

class ReceiptModeTest : public ReadReceiptsTest, public ::testing::WithParamInterface<ModeCase> {};

// A message arrives, the user sees the conversation, then answers in it; the one step the mode names sends the
// receipt. Afterwards the setting turns to "on-interact" and a second message is seen: the receipt that follows
// holds whatever was still waiting, so no receipt can have gone out unseen before it.
TEST_P(ReceiptModeTest, SendsAtTheStepTheSettingNames) {
  const ModeCase& c = GetParam();
  Start(c.setting);
  if (HasFatalFailure()) return;
  const std::string first = Write("write alice", "Hello", kAlice);
  size_t expected = 0;
  auto step = [&](Step now) {
    if (c.sends_at != now) return;
    auto receipts = WaitForReceipts(1);
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].ids, std::vector<std::string>{first});
    expected = 1;
  };
  step(Step::kArrival);
  See(kAlice);
  step(Step::kSeen);
  Answer(kAlice, "thanks");
  step(Step::kAnswer);

  purple_account_set_string(account_, "send-receipt", "on-interact");
  const std::string second = Write("write alice", "again", kAlice);
  See(kAlice);
  auto receipts = WaitForReceipts(expected + 1);
  ASSERT_EQ(receipts.size(), expected + 1);
  const std::vector<std::string> last =
      expected == 1 ? std::vector<std::string>{second} : std::vector<std::string>{first, second};
  EXPECT_EQ(receipts.back().ids, last);
  for (const auto& r : receipts) {
    EXPECT_EQ(r.type, "read");
    EXPECT_EQ(r.to, kAlice);
    EXPECT_EQ(r.participant, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReceiptModeTest,
                         ::testing::Values(ModeCase{"Immediately", "immediately", Step::kArrival},
                                           ModeCase{"OnInteract", "on-interact", Step::kSeen},
                                           ModeCase{"OnAnswer", "on-answer", Step::kAnswer},
                                           ModeCase{"Never", "never", Step::kNone},
                                           // Unset, the option's default ("immediately") is not what is read.
                                           ModeCase{"UnsetReadsAsOnAnswer", std::nullopt, Step::kAnswer}),
                         [](const auto& info) { return std::string(info.param.name); });

// Read only once delivered: the delivery receipt waits until the host has shown the message, and the read receipt
// waits for the delivery receipt.
TEST_F(ReadReceiptsTest, ImmediatelyTheReadReceiptFollowsTheDeliveryReceipt) {
  Start("immediately");
  if (HasFatalFailure()) return;
  for (const char* text : {"one", "two", "three"}) {
    const std::string id = Write("write alice", text, kAlice);
    ASSERT_TRUE(PumpUntil([&] {
      const std::string order = Sim("receipt-order " + id).value_or("");
      return order == "-,read" || order == "inactive,read";
    }))
        << text << ": " << Sim("receipt-order " + id).value_or(sim_error_);
  }
}

TEST_F(ReadReceiptsTest, ThreeWaitingMessagesGoInOneReceiptWithAListOfTwo) {
  Start("on-interact");
  if (HasFatalFailure()) return;
  std::vector<std::string> ids;
  for (const char* text : {"one", "two", "three"}) ids.push_back(Write("write alice", text, kAlice));
  See(kAlice);
  auto receipts = WaitForReceipts(1);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].ids, ids);
  EXPECT_EQ(receipts[0].items, "2");
  // Sent once: seeing the conversation again finds nothing waiting.
  const std::string fourth = Write("write alice", "four", kAlice);
  See(kAlice);
  receipts = WaitForReceipts(2);
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[1].ids, std::vector<std::string>{fourth});
  EXPECT_EQ(receipts[1].items, "0");
}

TEST_F(ReadReceiptsTest, AGroupMessagesReceiptNamesItsAuthor) {
  Start("on-interact");
  if (HasFatalFailure()) return;
  const std::string id = Write("group bob", "Hello, group", kGroup);
  See(kGroup);
  auto receipts = WaitForReceipts(1);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].to, kGroup);
  EXPECT_EQ(receipts[0].participant, kBob);
  EXPECT_EQ(receipts[0].ids, std::vector<std::string>{id});
}

TEST_F(ReadReceiptsTest, TheUsersOwnMessagesAreNeverMarkedRead) {
  Start("on-interact");
  if (HasFatalFailure()) return;
  (void)Write("mine alice", "typed on my phone", kAlice);
  const std::string theirs = Write("write alice", "an answer", kAlice);
  See(kAlice);
  auto receipts = WaitForReceipts(1);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].ids, std::vector<std::string>{theirs});
}

TEST_F(ReadReceiptsTest, WithReadReceiptsOffInPrivacyTheReceiptIsReadSelf) {
  ASSERT_TRUE(Sim("privacy readreceipts none")) << sim_error_;
  Start("immediately");
  if (HasFatalFailure()) return;
  const std::string id = Write("write alice", "Hello", kAlice);
  auto receipts = WaitForReceipts(1);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].type, "read-self");
  EXPECT_EQ(receipts[0].ids, std::vector<std::string>{id});
}

}  // namespace
}  // namespace kestrel::testing
