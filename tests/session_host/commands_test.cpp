// The own presence and the "?" commands of a connected account reach the service through the real plugin.
#include <string>

#include "sim_host_test.h"

namespace kestrel::testing {
namespace {

constexpr char kBuddy[] = "15550003333@s.whatsapp.net";

class SessionCommandsTest : public SimHostTest {
 protected:
  void SetUp() override {
    SimHostTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the login would go on with a broken host.
    if (HasFatalFailure()) return;
    account_ = NewAccount();
    purple_account_set_status(account_, "available", TRUE, nullptr);
    // The buddy is added before the login, since the first test expects connecting to subscribe
    // it.
    purple_blist_add_buddy(purple_buddy_new(account_, kBuddy, nullptr), nullptr, nullptr, nullptr);
    SeedLinkedDevice(account_);
    ConnectLinked(account_);
  }

  // The client's nodes of this tag and type as the service saw them, waiting until one contains `part`.
  bool SentContains(const std::string& tag, const std::string& type, const std::string& part) {
    // Asks the simulator again until the part shows up or the wait ends; a failed query counts as
    // not yet there.
    return PumpUntil([&] {
      auto sent = Sim("sent " + tag + " " + type);
      return sent && sent->find(part) != std::string::npos;
    });
  }

  int SendIM(const char* text) {
    // Hands back the host's send result: these tests expect 0 for a handled command and -1 for a
    // refused one.
    return serv_send_im(purple_account_get_connection(account_), kBuddy, text, static_cast<PurpleMessageFlags>(0));
  }

  PurpleAccount* account_ = nullptr;
};

TEST_F(SessionCommandsTest, ConnectingSendsThePresenceAndSubscribesTheBuddies) {
  EXPECT_TRUE(SentContains("presence", "available", "|available|Sim User"));
  EXPECT_TRUE(SentContains("presence", "subscribe", std::string(kBuddy) + "|subscribe|"));
}

TEST_F(SessionCommandsTest, PresenceCommandSetsTheOverrideAndSendsIt) {
  EXPECT_EQ(SendIM("?presenceunavailable"), 0);
  EXPECT_EQ(AccountString(account_, "presence-override"), "unavailable");
  EXPECT_TRUE(SentContains("presence", "unavailable", "|unavailable|Sim User"));
}

TEST_F(SessionCommandsTest, VersionsAndParticipantsInAnIM) {
  // Counting the writes first proves that the reply is new and makes back() valid below.
  const size_t before = host_->writes.size();
  EXPECT_EQ(SendIM("?versionsX"), 0);
  ASSERT_GT(host_->writes.size(), before);
  // rfind with position 0 tests for a prefix, so the text after the name may vary.
  EXPECT_EQ(host_->writes.back().message.rfind("This is prpl-vireo-kestrel ", 0), 0u) << host_->writes.back().message;
  // An IM lacks the data this command needs, so it fails and leaves a warning in the debug log.
  EXPECT_EQ(SendIM("?participants"), -1);
  bool warned = false;
  for (const DebugLine& line : host_->DebugLines()) {
    warned = warned || line.text.rfind("Trying to execute command ?participants with incomplete data. who: ", 0) == 0;
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace kestrel::testing
