// A linked account's life after the login: the service ending the session, logout, pruning after linking, and the
// message cache across close and login.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim_host_test.h"

namespace kestrel::testing {
namespace {

class SessionLifecycleTest : public SimHostTest {
 protected:
  static std::string CacheFile(const std::string& username = kUser) {
    return (std::filesystem::path(purple_user_dir()) / (username + ".json")).string();
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// How the service can end a linked session, and what the host makes of it.
struct ServiceEnd {
  std::string name;
  std::string command;  // for the simulator
  std::string text;
  PurpleConnectionError reason;
  bool device_deleted;
};

class SessionServiceEndTest : public SessionLifecycleTest, public ::testing::WithParamInterface<ServiceEnd> {};

TEST_P(SessionServiceEndTest, HostConnectionEnds) {
  const ServiceEnd& c = GetParam();
  PurpleAccount* account = NewAccount();
  SeedLinkedDevice(account);
  ConnectLinked(account);
  ASSERT_TRUE(Sim(c.command)) << sim_error_;
  ASSERT_TRUE(WaitForDisconnect(account));
  EXPECT_EQ(DisconnectOf(account)->text, c.text);
  EXPECT_EQ(DisconnectOf(account)->reason, c.reason);
  if (c.device_deleted) {
    EXPECT_TRUE(PumpUntil([&] { return !Device(kLinkedDevice); })) << "the device is still stored";
  } else {
    EXPECT_TRUE(Device(kLinkedDevice));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionServiceEndTest,
    ::testing::Values(ServiceEnd{"LoggedOutFailure", "failure 401", "Logged out. Please link again.",
                                 PURPLE_CONNECTION_ERROR_OTHER_ERROR, true},
                      ServiceEnd{"DeviceRemovedStreamError", "stream-error 401 device_removed",
                                 "Logged out. Please link again.", PURPLE_CONNECTION_ERROR_OTHER_ERROR, true},
                      ServiceEnd{"StreamReplaced", "stream-error - replaced",
                                 "Connection stream has been replaced. Reconnecting...",
                                 PURPLE_CONNECTION_ERROR_NETWORK_ERROR, false}),
    [](const ::testing::TestParamInfo<ServiceEnd>& info) { return info.param.name; });

TEST_F(SessionLifecycleTest, LogoutEndsTheConnectionAndForgetsTheDevice) {
  PurpleAccount* account = NewAccount();
  SeedLinkedDevice(account);
  ConnectLinked(account);
  ASSERT_TRUE(RunAction(account, "Logout"));
  ASSERT_TRUE(WaitForDisconnect(account));
  EXPECT_EQ(DisconnectOf(account)->text, "User requested logout.");
  EXPECT_EQ(DisconnectOf(account)->reason, PURPLE_CONNECTION_ERROR_OTHER_ERROR);
  EXPECT_FALSE(Device(kLinkedDevice));
}

// Logout waits for the service's answer on the handler's worker, not on the main loop; what the host asks for after
// it waits its turn, and the logout still ends the connection and forgets the device.
TEST_F(SessionLifecycleTest, LogoutWaitsOffTheMainLoopAndLaterRequestsFollowIt) {
  PurpleAccount* account = NewAccount();
  SeedLinkedDevice(account);
  ConnectLinked(account);
  ASSERT_TRUE(Sim("hold iq md")) << sim_error_;
  ASSERT_TRUE(RunAction(account, "Logout"));
  auto held = [&] { return Sim("held").value_or("error " + sim_error_); };
  ASSERT_TRUE(PumpUntil([&] { return held() != "none"; })) << "the logout request never reached the service";
  // The action returned while the service still holds its answer.
  ASSERT_EQ(held(), "waiting");

  const std::string sent_before = Sim("sent presence unavailable").value_or("");
  EXPECT_EQ(serv_send_im(purple_account_get_connection(account), "15550003333@s.whatsapp.net", "?presenceunavailable",
                         static_cast<PurpleMessageFlags>(0)),
            0);
  // Queued behind the logout: nothing has gone out yet.
  EXPECT_EQ(Sim("sent presence unavailable").value_or(""), sent_before);

  ASSERT_TRUE(Sim("release")) << sim_error_;
  ASSERT_TRUE(WaitForDisconnect(account));
  EXPECT_EQ(DisconnectOf(account)->text, "User requested logout.");
  EXPECT_EQ(DisconnectOf(account)->reason, PURPLE_CONNECTION_ERROR_OTHER_ERROR);
  EXPECT_FALSE(Device(kLinkedDevice));
}

// With the debug UI filtering out misc lines, the session's debug lines never reach the main loop: libpurple is asked
// about misc lines no more often than about error lines, which only the plugin's own look at the debug setting
// does for both. With them shown, the connect's many debug lines come across.
TEST_F(SessionLifecycleTest, DebugLinesCrossToTheMainLoopOnlyWhenTheHostShowsThem) {
  auto connect_and_count = [&](PurpleDebugLevel min_level, const char* device) {
    host_->Reset();
    host_->SetDebugMinLevel(min_level);
    PurpleAccount* account = NewAccount();
    SeedLinkedDevice(account, device);
    ConnectLinked(account);
    Disconnect(account);
    return std::pair{host_->DebugQueries(PURPLE_DEBUG_MISC), host_->DebugQueries(PURPLE_DEBUG_ERROR)};
  };
  const auto [misc_off, error_off] = connect_and_count(PURPLE_DEBUG_INFO, "15550001111:7@s.whatsapp.net");
  EXPECT_LE(misc_off, error_off);
  const auto [misc_on, error_on] = connect_and_count(PURPLE_DEBUG_ALL, "15550001111:8@s.whatsapp.net");
  EXPECT_GT(misc_on, error_on + 10);
}

TEST_F(SessionLifecycleTest, LinkingPrunesOtherDevicesOfTheSameNumber) {
  SeedLinkedDevice(nullptr, "15550001111:3@s.whatsapp.net");
  SeedLinkedDevice(nullptr, "15550002222:3@s.whatsapp.net");
  PurpleAccount* account = NewAccount();
  Link(account);
  auto sorted_devices = [&] {
    auto devices = Devices();
    std::sort(devices.begin(), devices.end());
    return devices;
  };
  const std::vector<std::string> expected{kLinkedDevice, "15550002222:3@s.whatsapp.net"};
  EXPECT_TRUE(PumpUntil([&] { return sorted_devices() == expected; }));
  EXPECT_EQ(sorted_devices(), expected);
}

TEST_F(SessionLifecycleTest, NeverFilledCacheIsWrittenAsNull) {
  PurpleAccount* account = NewAccount(kUser, {{"message-cache-size", 10}});
  SeedLinkedDevice(account);
  ConnectLinked(account);
  Disconnect(account);
  EXPECT_EQ(ReadFile(CacheFile()), "null");
}

// No message reaches the cache through the service yet (incoming messages are only logged), so the entry comes from
// a file the way an earlier session left it.
TEST_F(SessionLifecycleTest, CachedMessagesSurviveCloseAndLogin) {
  const std::string cache =
      R"([{"ID":"3EB0A1","Chat":"4915112345678@s.whatsapp.net","Sender":"4915112345678:12@s.whatsapp.net",)"
      R"("Source":{"Chat":"4915112345678@s.whatsapp.net","Sender":"4915112345678:12@s.whatsapp.net","IsFromMe":false,)"
      R"("IsGroup":false,"AddressingMode":"pn","SenderAlt":"12345@lid","RecipientAlt":"","BroadcastListOwner":"",)"
      R"("BroadcastRecipients":null},"Timestamp":"2024-05-01T14:30:00.5+02:00","Message":{"conversation":)"
      R"("a \u003cb\u003e \u0026 c"}}])";
  PurpleAccount* account = NewAccount(kUser, {{"message-cache-size", 10}});
  {
    std::ofstream out(CacheFile(), std::ios::binary | std::ios::trunc);
    out << cache;
  }
  SeedLinkedDevice(account);
  for (int round = 0; round < 2; ++round) {
    ConnectLinked(account);
    EXPECT_TRUE(host_->HasDebugLine("Loaded 1 cached messages."));
    Disconnect(account);
    EXPECT_EQ(ReadFile(CacheFile()), cache) << "round " << round;
  }
}

}  // namespace
}  // namespace kestrel::testing
