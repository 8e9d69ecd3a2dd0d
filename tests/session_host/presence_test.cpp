// Presence and chat states that the service pushes reach the buddy list and the conversation.
#include "sim_host_test.h"

namespace kestrel::testing {
namespace {

constexpr char kBuddy[] = "15550003333@s.whatsapp.net";
// The same contact's LID, which the store maps to kBuddy.
constexpr char kBuddyLID[] = "100000000000777@lid";
// No test maps this LID to a phone number, so it stays unresolved, unlike kBuddyLID.
constexpr char kUnknownLID[] = "100000000000888@lid";

class SessionPresenceTest : public SimHostTest {
 protected:
  void SetUp() override {
    SimHostTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be checked before the host is used here.
    if (HasFatalFailure()) return;
    account_ = NewAccount();
    buddy_ = purple_buddy_new(account_, kBuddy, nullptr);
    purple_blist_add_buddy(buddy_, nullptr, nullptr, nullptr);
    // The buddy, the seeded device and the LID mapping are all in place before the login, so
    // whatever a test pushes afterwards finds them.
    SeedLinkedDevice(account_);
    MapLID(kBuddyLID, kBuddy);
    ConnectLinked(account_);
  }

  std::string BuddyStatus() const {
    PurpleStatus* status = purple_presence_get_active_status(purple_buddy_get_presence(buddy_));
    return status != nullptr ? purple_status_get_id(status) : "";
  }

  // Waits until the host has handled a record about `who`.
  bool WaitForRecordAbout(const std::string& type, const std::string& who) {
    return PumpUntil([&] {
      for (const DebugLine& line : host_->DebugLines()) {
        // The prefix must match the log text letter for letter, spelling included, or the wait
        // runs out. rfind at position 0 accepts it only at the line's start.
        if (line.text.rfind("recieved " + type + " ", 0) == 0 &&
            line.text.find(" remote " + who + " ") != std::string::npos)
          return true;
      }
      return false;
    });
  }

  PurpleAccount* account_ = nullptr;
  // The buddy list owns this once it is added, so the fixture doesn't free it.
  PurpleBuddy* buddy_ = nullptr;
};

TEST_F(SessionPresenceTest, PresenceChangesTheBuddysStatus) {
  ASSERT_TRUE(Sim(std::string("presence ") + kBuddy + " available")) << sim_error_;
  EXPECT_TRUE(PumpUntil([&] { return BuddyStatus() == "available"; })) << BuddyStatus();
  // "available" was awaited first, so "unavailable" has to come from this second push.
  ASSERT_TRUE(Sim(std::string("presence ") + kBuddy + " unavailable")) << sim_error_;
  EXPECT_TRUE(PumpUntil([&] { return BuddyStatus() == "unavailable"; })) << BuddyStatus();
}

TEST_F(SessionPresenceTest, PresenceFromAKnownLIDReachesThePhoneNumberBuddy) {
  ASSERT_TRUE(Sim(std::string("presence ") + kBuddyLID + " available")) << sim_error_;
  EXPECT_TRUE(PumpUntil([&] { return BuddyStatus() == "available"; })) << BuddyStatus();
}

TEST_F(SessionPresenceTest, ChatStateChangesTheTypingState) {
  // A new IM starts as not typing; waiting for PURPLE_TYPING first gives the later "paused" check
  // its meaning.
  PurpleConversation* conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, kBuddy);
  PurpleConvIm* im = PURPLE_CONV_IM(conv);
  ASSERT_TRUE(Sim(std::string("chatstate ") + kBuddy + " composing")) << sim_error_;
  EXPECT_TRUE(PumpUntil([&] { return purple_conv_im_get_typing_state(im) == PURPLE_TYPING; }));
  ASSERT_TRUE(Sim(std::string("chatstate ") + kBuddy + " paused")) << sim_error_;
  EXPECT_TRUE(PumpUntil([&] { return purple_conv_im_get_typing_state(im) == PURPLE_NOT_TYPING; }));
  purple_conversation_destroy(conv);
}

TEST_F(SessionPresenceTest, AnUnknownLIDNeverEntersTheBuddyList) {
  ASSERT_TRUE(Sim(std::string("presence ") + kUnknownLID + " available")) << sim_error_;
  // Without this wait, the checks below could pass before the push was handled.
  ASSERT_TRUE(WaitForRecordAbout("presence", kUnknownLID));
  EXPECT_EQ(purple_find_buddy(account_, kUnknownLID), nullptr);
  for (const std::string& name : host_->blist_updates) EXPECT_NE(name, kUnknownLID);
}

}  // namespace
}  // namespace kestrel::testing
