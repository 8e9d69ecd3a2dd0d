// Whole conversations through the real plugin: what the user types reaches the contact as the service carries it,
// and the contact's answer shows in the same conversation; one-to-one and in a group chat.
#include <string>
#include <vector>

#include "conversation_fixture.h"

namespace kestrel::testing {
namespace {

class RoundTripTest : public ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    if (HasFatalFailure()) return;
    Start();
  }
};

TEST_F(RoundTripTest, TheEchoContactAnswersInTheSameConversation) {
  Type(kAlice, "Hello Alice");
  ASSERT_TRUE(WaitForPhone("received alice", "received conversation: \"Hello Alice\""));
  // A plain text is the conversation field alone.
  EXPECT_EQ(Phone("fields alice"), "fields 1");
  auto echo = WaitForLineWith(kAlice, "echo: Hello Alice");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->message, "echo: Hello Alice");
  EXPECT_EQ(echo->who, kAlice);
  EXPECT_NE(echo->flags & PURPLE_MESSAGE_RECV, 0);
  // The typed line, shown by the session once the service accepted it.
  ASSERT_TRUE(WaitForLine(kAlice, "Hello Alice"));
  EXPECT_TRUE(host_->Drain());
  EXPECT_EQ(Lines(kAlice, "Hello Alice").size(), 1u);
  EXPECT_NE(Lines(kAlice, "Hello Alice").at(0).flags & PURPLE_MESSAGE_SEND, 0);

  // The second message goes on the session the first one opened.
  Type(kAlice, "and again");
  EXPECT_TRUE(WaitForLine(kAlice, "echo: and again"));
}

TEST_F(RoundTripTest, TheReactingContactReactsToTheSentMessage) {
  Type(kBob, "Hi Bob");
  auto reaction = WaitForLineWith(kBob, "reacted with 👍 to ");
  ASSERT_TRUE(reaction);
  EXPECT_EQ(reaction->who, kBob);
  // The reaction names the message it belongs to, which the cache knows as the one just sent.
  EXPECT_NE(reaction->message.find("Hi Bob"), std::string::npos) << reaction->message;
}

TEST_F(RoundTripTest, AReactionThatOvertakesTheAcknowledgementNamesTheSentMessage) {
  // Bob reacts, and this side has shown his reaction, before the service acknowledges the message.
  ASSERT_EQ(Phone("ack after-answer"), "the next message gets ack after-answer");
  Type(kBob, "Quick, Bob");
  auto reaction = WaitForLineWith(kBob, "reacted with 👍 to ");
  ASSERT_TRUE(reaction);
  EXPECT_NE(reaction->message.find("Quick, Bob"), std::string::npos) << reaction->message;
  EXPECT_TRUE(WaitForPhone("ack state", "ack sent"));
}

TEST_F(RoundTripTest, AGroupChatGetsTheAnswersOfItsMembers) {
  PurpleConversation* chat = JoinFriends();
  ASSERT_NE(chat, nullptr);
  purple_conv_chat_send(PURPLE_CONV_CHAT(chat), "Hi all");
  ASSERT_TRUE(WaitForPhone("received alice", "received conversation: \"Hi all\""));
  EXPECT_EQ(Phone("fields bob"), "fields 1");
  auto echo = WaitForLineWith(kFriends, "echo: Hi all");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->who, kAlice);
  auto reaction = WaitForLineWith(kFriends, "reacted with 👍 to ");
  ASSERT_TRUE(reaction);
  EXPECT_EQ(reaction->who, kBob);
  ASSERT_TRUE(WaitForLine(kFriends, "Hi all"));
  EXPECT_TRUE(host_->Drain());
  ASSERT_EQ(Lines(kFriends, "Hi all").size(), 1u);
  EXPECT_NE(Lines(kFriends, "Hi all").at(0).flags & PURPLE_MESSAGE_SEND, 0);
}

TEST_F(RoundTripTest, AGroupChatInEchoModeImmediatelyShowsTheLineOnce) {
  SetEcho("immediately");
  PurpleConversation* chat = JoinFriends();
  ASSERT_NE(chat, nullptr);
  purple_conv_chat_send(PURPLE_CONV_CHAT(chat), "at once");
  // The host does not echo chat lines; the plugin wrote it when the send started.
  EXPECT_EQ(Lines(kFriends, "at once").size(), 1u);
  EXPECT_TRUE(WaitForLine(kFriends, "echo: at once"));
  EXPECT_TRUE(host_->Drain());
  EXPECT_EQ(Lines(kFriends, "at once").size(), 1u);
}

}  // namespace
}  // namespace kestrel::testing
