// When the line the user typed shows in the conversation, for each "echo-sent-messages" mode, while the service's
// acknowledgement comes at once, late, with an error, or not at all.
#include <string>
#include <vector>

#include "conversation_fixture.h"

namespace kestrel::testing {
namespace {

constexpr char kFailure[] = "Error sending message: server returned error 479";

size_t Sent(const std::vector<ConversationWrite>& lines) {
  size_t n = 0;
  for (const auto& w : lines) {
    const bool as_sent = (w.flags & PURPLE_MESSAGE_SEND) != 0 && (w.flags & PURPLE_MESSAGE_RECV) == 0 &&
                         (w.flags & PURPLE_MESSAGE_SYSTEM) == 0;
    EXPECT_TRUE(as_sent) << w.message << " flags " << w.flags;
    n += as_sent;
  }
  return n;
}

class EchoModesTest : public ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    if (HasFatalFailure()) return;
    Start();
  }

  // The typed line and, once the service has it, Alice's echo.
  void ExpectEchoOf(const std::string& text) {
    EXPECT_TRUE(WaitForLine(kAlice, "echo: " + text)) << text;
    EXPECT_TRUE(host_->Drain());
  }
};

TEST_F(EchoModesTest, InternalShowsTheLineWhenTheSendReturnsAndTheFailureOtherwise) {
  SetEcho("internal");
  struct Case {
    std::string ack;  // the service's acknowledgement of the message
    bool sent;
  };
  const std::vector<Case> cases = {{"none", true}, {"delay 300", true}, {"fail 479", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ack);
    const std::string text = "internal with ack " + c.ack;
    ASSERT_EQ(Phone("ack " + c.ack), "the next message gets ack " + c.ack.substr(0, c.ack.find(' ')));
    Type(kAlice, text);
    // The send ran on the main loop: the host has shown the line, or knows the send failed.
    EXPECT_EQ(Sent(Lines(kAlice, text)), c.sent ? 1u : 0u);
    if (c.sent) {
      ExpectEchoOf(text);
    } else {
      EXPECT_TRUE(WaitForLine(kAlice, kFailure));
      EXPECT_TRUE(host_->Drain());
      EXPECT_EQ(Lines(kAlice, kFailure).size(), 1u);
      EXPECT_NE(Lines(kAlice, kFailure).at(0).flags & PURPLE_MESSAGE_SYSTEM, 0);
      // libpurple's own note of the refused send.
      EXPECT_EQ(Lines(kAlice, "Unable to send message.").size(), 1u);
      host_->writes.clear();
    }
    EXPECT_EQ(Sent(Lines(kAlice, text)), c.sent ? 1u : 0u);
  }
}

TEST_F(EchoModesTest, BackgroundModesShowTheLineAtTheirMomentOnce) {
  struct Case {
    const char* mode;
    size_t while_waiting;  // lines while the acknowledgement is held
    size_t after_ack;      // lines once it came
  };
  const std::vector<Case> cases = {{"immediately", 1, 1}, {"on-success", 0, 1}, {"never", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SetEcho(c.mode);
    const std::string text = std::string("held ack in ") + c.mode;
    ASSERT_EQ(Phone("ack hold"), "the next message gets ack hold");
    Type(kAlice, text);
    ASSERT_TRUE(WaitForPhone("ack state", "ack waiting"));
    // Alice has the message; only its acknowledgement is missing.
    ASSERT_TRUE(WaitForPhone("received alice", "received conversation: \"" + text + "\""));
    EXPECT_TRUE(host_->Drain());
    EXPECT_EQ(Sent(Lines(kAlice, text)), c.while_waiting);
    ASSERT_EQ(Phone("ack release"), "ack sent");
    ExpectEchoOf(text);
    EXPECT_TRUE(PumpUntil([&] { return Lines(kAlice, text).size() >= c.after_ack; }));
    EXPECT_TRUE(host_->Drain());
    EXPECT_EQ(Sent(Lines(kAlice, text)), c.after_ack);
  }
}

TEST_F(EchoModesTest, AFailedSendIsNeverLostSilently) {
  struct Case {
    const char* mode;
    size_t lines;  // the typed line stays only where it was shown before the failure
  };
  const std::vector<Case> cases = {{"immediately", 1}, {"on-success", 0}, {"never", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SetEcho(c.mode);
    const std::string text = std::string("refused in ") + c.mode;
    ASSERT_EQ(Phone("ack fail 479"), "the next message gets ack fail");
    Type(kAlice, text);
    ASSERT_TRUE(WaitForLine(kAlice, kFailure));
    EXPECT_TRUE(host_->Drain());
    EXPECT_EQ(Lines(kAlice, kFailure).size(), 1u);
    EXPECT_NE(Lines(kAlice, kFailure).at(0).flags & PURPLE_MESSAGE_SYSTEM, 0);
    EXPECT_EQ(Sent(Lines(kAlice, text)), c.lines);
    EXPECT_EQ(Lines(kAlice, "echo: " + text).size(), 0u);
    host_->writes.clear();
  }
}

TEST_F(EchoModesTest, SendsWaitingAtCloseShowTheirFailureBeforeTheCloseReturns) {
  SetEcho("on-success");
  ASSERT_EQ(Phone("ack hold"), "the next message gets ack hold");
  Type(kAlice, "one");
  ASSERT_TRUE(WaitForPhone("ack state", "ack waiting"));
  // Behind the one in flight.
  Type(kAlice, "two");
  Type(kAlice, "three");
  // The window is closed meanwhile: the failures open it again, which needs the connection.
  purple_conversation_destroy(IM(kAlice));
  purple_account_set_enabled(account_, "kestrel-test", FALSE);
  purple_account_disconnect(account_);
  std::vector<std::string> failures;
  for (const auto& w : host_->WritesTo(kAlice)) {
    if (w.message.rfind("Error sending message: ", 0) == 0) {
      EXPECT_NE(w.flags & PURPLE_MESSAGE_SYSTEM, 0);
      failures.push_back(w.message);
    }
  }
  EXPECT_EQ(failures.size(), 3u) << ::testing::PrintToString(failures);
  EXPECT_EQ(Sent(Lines(kAlice, "two")), 0u);
  EXPECT_TRUE(host_->Drain());
}

// The sender waits for the acknowledgement until the send times out, so each mode gets an account of its own.
class MissingAckTest : public EchoModesTest {
 protected:
  void Check(const char* mode, size_t lines) {
    SetEcho(mode);
    const std::string text = std::string("unanswered in ") + mode;
    ASSERT_EQ(Phone("ack drop"), "the next message gets ack drop");
    Type(kAlice, text);
    ASSERT_TRUE(WaitForPhone("received alice", "received conversation: \"" + text + "\""));
    EXPECT_TRUE(host_->Drain());
    EXPECT_EQ(Sent(Lines(kAlice, text)), lines);
    EXPECT_EQ(Lines(kAlice, "echo: " + text).size(), 0u);
    // The send still waiting ends with the account, which leaves nothing running.
    Disconnect(account_);
  }
};

TEST_F(MissingAckTest, ImmediatelyHasShownTheLine) { Check("immediately", 1); }

TEST_F(MissingAckTest, OnSuccessShowsNothingYet) { Check("on-success", 0); }

// The connection drops while the send waits for its acknowledgement: the client reconnects by itself and sends the
// message again on the new connection, so the account stays connected, the contact gets the message once and no
// failure is shown.
class CutOffSendTest : public EchoModesTest {
 protected:
  void Check(const char* mode, size_t lines) {
    SetEcho(mode);
    const std::string text = std::string("cut off in ") + mode;
    ASSERT_EQ(Phone("ack lose"), "the next message gets ack lose");
    Type(kAlice, text);
    ASSERT_TRUE(WaitForLine(kAlice, "echo: " + text)) << Phone("received alice");
    EXPECT_TRUE(WaitForConnection(2, "login"));
    EXPECT_TRUE(host_->Drain());
    EXPECT_EQ(Lines(kAlice, "echo: " + text).size(), 1u);
    EXPECT_EQ(Sent(Lines(kAlice, text)), lines);
    for (const auto& w : host_->WritesTo(kAlice)) EXPECT_EQ(w.message.find("Error sending message: "), std::string::npos);
    EXPECT_FALSE(DisconnectOf(account_).has_value());
    // The next message goes out at once on the new connection.
    Type(kAlice, text + " again");
    EXPECT_TRUE(WaitForLine(kAlice, "echo: " + text + " again"));
  }
};

TEST_F(CutOffSendTest, OnSuccessShowsTheLineAfterTheResend) { Check("on-success", 1); }

TEST_F(CutOffSendTest, NeverShowsOnlyTheAnswer) { Check("never", 0); }

}  // namespace
}  // namespace kestrel::testing
