// The own phone's history reaches the host: push names from history fill the buddy list, also for a contact that
// never wrote.
#include <string>

#include "sim_host_test.h"

namespace kestrel::testing {
namespace {

constexpr char kCarol[] = "15550004444@s.whatsapp.net";  // known only from history

class SessionHistoryTest : public SimHostTest {
 protected:
  void SetUp() override {
    SimHostTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Sim("contacts")) << sim_error_;
    account_ = NewAccount();
    SeedLinkedDevice(account_);
    ConnectLinked(account_);
  }

  // The phone writes once the client's prekeys are uploaded.
  void SendHistory() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      if (Sim("history")) return;
      host_->PumpFor(std::chrono::milliseconds(50));
    }
    FAIL() << "history: " << sim_error_;
  }

  PurpleAccount* account_ = nullptr;
};

TEST_F(SessionHistoryTest, PushNamesFromHistoryFillTheBuddyList) {
  SendHistory();
  ASSERT_TRUE(PumpUntil([&] {
    PurpleBuddy* buddy = purple_find_buddy(account_, kCarol);
    return buddy != nullptr && std::string(purple_buddy_get_alias(buddy)) == "Carol History";
  })) << "no buddy for the name from history";
}

}  // namespace
}  // namespace kestrel::testing
