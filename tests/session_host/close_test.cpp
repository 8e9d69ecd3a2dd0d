// Closing accounts while their tasks still run, then unloading the plugin: nothing of the plugin keeps running.
// The plugin stays unloaded afterwards, so this program holds this test alone.
#include <filesystem>

#include "sim_host_test.h"

namespace kestrel::testing {
namespace {

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class SessionCloseTest : public SimHostTest {};

TEST_F(SessionCloseTest, CloseWhileTasksRunThenUnloadLeavesNoThread) {
  const size_t before = ThreadCount();

  // Connected: the client's tasks and the picture downloader run.
  PurpleAccount* connected = NewAccount();
  SeedLinkedDevice(connected);
  ConnectLinked(connected);
  EXPECT_GT(ThreadCount(), before);  // the count sees the plugin's threads
  // Linking: the QR event asks the service for a pairing code.
  PurpleAccount* linking = NewAccount("15550004444@s.whatsapp.net");
  Connect(linking);
  // Closed at once: the connect task is still dialing.
  PurpleAccount* dialing = NewAccount("15550005555@s.whatsapp.net");
  Connect(dialing);
  Disconnect(dialing);
  ASSERT_NE(WaitForLinkingDialog(linking), nullptr);
  // Closed while the service pushes to it.
  ASSERT_TRUE(Sim("presence 15550003333@s.whatsapp.net available"));
  Disconnect(connected);
  Disconnect(linking);

  ASSERT_TRUE(purple_plugin_unload(host_->plugin()));
  // A joined thread may linger in /proc for a moment after it ended.
  EXPECT_TRUE(PumpUntil([&] { return ThreadCount() <= before; }))
      << ThreadCount() << " threads, " << before << " before the logins";
}

}  // namespace
}  // namespace kestrel::testing
