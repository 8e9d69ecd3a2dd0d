// The account readers the session side calls from its threads, served from the snapshot the main loop keeps.
#include <gmock/gmock.h>

#include "host_layer_test.h"

namespace kestrel::testing {
namespace {

using ::testing::Optional;

constexpr char kPeer[] = "491709876543@s.whatsapp.net";

class HostSettingsSnapshotTest : public HostLayerTest {
 protected:
  // A record's dispatch refreshes the snapshot; the marker shows it has run.
  void Dispatch(PurpleAccount* account) {
    static int serial = 0;
    std::string marker = "marker " + std::to_string(++serial);
    Send(Record(account, LARK_MESSAGE_TEXT).Remote(kPeer).Text(marker.c_str()));
    ASSERT_TRUE(host_->PumpUntil([&] {
      auto writes = host_->WritesTo(kPeer);
      return !writes.empty() && writes.back().message == marker;
    }));
  }
};

TEST_F(HostSettingsSnapshotTest, NeverWrittenSettingsReadTheCallersFallback) {
  PurpleAccount* account = Login();
  const HostServices& host = Recorder().Services();
  EXPECT_EQ(host.account_exists(account), 1);
  EXPECT_THAT(Recorder().GetString(account, "echo-sent-messages", "on-success"), Optional(std::string("on-success")));
  EXPECT_THAT(Recorder().GetString(account, "send-receipt", "on-answer"), Optional(std::string("on-answer")));
  EXPECT_EQ(host.get_bool(account, "ignore-status-broadcast", 0), 0);
  EXPECT_EQ(host.get_int(account, "qrcode-size", 256), 256);
  EXPECT_EQ(Recorder().GetString(account, "attachment-path-template", nullptr), std::nullopt);
}

TEST_F(HostSettingsSnapshotTest, StoredSettingsWinAndFollowChangesOnTheNextDispatch) {
  PurpleAccount* account = Login({{"echo-sent-messages", std::string("never")},
                                  {"qrcode-size", 0},
                                  {"ignore-status-broadcast", false},
                                  {"fake-online", true}});
  const HostServices& host = Recorder().Services();
  EXPECT_THAT(Recorder().GetString(account, "echo-sent-messages", "on-success"), Optional(std::string("never")));
  EXPECT_EQ(host.get_int(account, "qrcode-size", 256), 0);
  EXPECT_EQ(host.get_bool(account, "ignore-status-broadcast", 1), 0);
  EXPECT_EQ(host.get_bool(account, "fake-online", 0), 1);

  purple_account_set_int(account, "qrcode-size", 512);
  purple_account_set_string(account, "presence-override", "unavailable");
  Dispatch(account);
  EXPECT_EQ(host.get_int(account, "qrcode-size", 256), 512);
  EXPECT_THAT(Recorder().GetString(account, "presence-override", nullptr), Optional(std::string("unavailable")));
}

TEST_F(HostSettingsSnapshotTest, AccountsWithoutConnectionReadFallbacks) {
  PurpleAccount* account = host_->CreateAccount(kUser, {{"qrcode-size", 64}});
  const HostServices& host = Recorder().Services();
  EXPECT_EQ(host.account_exists(account), 0);
  EXPECT_EQ(host.get_int(account, "qrcode-size", 256), 256);
  host_->Connect(account);
  ASSERT_TRUE(host_->PumpUntil([&] { return !Recorder().Calls("login").empty(); }));
  EXPECT_EQ(host.get_int(account, "qrcode-size", 256), 64);
  purple_account_disconnect(account);
  EXPECT_EQ(host.account_exists(account), 0);
  EXPECT_EQ(host.get_int(account, "qrcode-size", 256), 256);
}

TEST_F(HostSettingsSnapshotTest, LoginSeesTheSnapshotAlready) {
  // The session reads settings synchronously inside its login entry point.
  std::optional<std::string> seen;
  Recorder().SetHook([&](const SessionCall& call) {
    if (call.entry == "login") seen = Recorder().GetString(call.account, "database-address", "fallback");
  });
  Login({{"database-address", std::string("file:/tmp/other.db")}});
  EXPECT_THAT(seen, Optional(std::string("file:/tmp/other.db")));
}

TEST_F(HostSettingsSnapshotTest, DeviceNameFallsBackToTheHostName) {
  PurpleAccount* account = Login();
  char* expected = g_strdup_printf("purple-kestrel on %s", g_get_host_name());
  EXPECT_THAT(Recorder().DeviceName(account), Optional(std::string(expected)));
  g_free(expected);
  purple_account_set_string(account, "device-name", "kitchen laptop");
  Dispatch(account);
  EXPECT_THAT(Recorder().DeviceName(account), Optional(std::string("kitchen laptop")));
}

TEST_F(HostSettingsSnapshotTest, BuddyAliasesFollowTheBuddyList) {
  PurpleAccount* account = Login();
  EXPECT_EQ(Recorder().BlistAlias(account, kPeer), std::nullopt);
  EXPECT_THAT(Recorder().GetAlias(account, kPeer), Optional(std::string(kPeer)));

  PurpleBuddy* buddy = purple_buddy_new(account, kPeer, "Anna");
  purple_blist_add_buddy(buddy, nullptr, nullptr, nullptr);
  EXPECT_THAT(Recorder().BlistAlias(account, kPeer), Optional(std::string("Anna")));
  purple_blist_alias_buddy(buddy, "Anna B.");
  EXPECT_THAT(Recorder().GetAlias(account, kPeer), Optional(std::string("Anna B.")));
  purple_blist_remove_buddy(buddy);
  EXPECT_EQ(Recorder().BlistAlias(account, kPeer), std::nullopt);
}

TEST_F(HostSettingsSnapshotTest, BuddiesFromBeforeLoginAreKnown) {
  PurpleAccount* account = host_->CreateAccount(kUser);
  PurpleBuddy* buddy = purple_buddy_new(account, kPeer, nullptr);
  purple_blist_add_buddy(buddy, nullptr, nullptr, nullptr);
  purple_blist_server_alias_buddy(buddy, "Push Name");
  host_->Connect(account);
  ASSERT_TRUE(host_->PumpUntil([&] { return !Recorder().Calls("login").empty(); }));
  EXPECT_THAT(Recorder().BlistAlias(account, kPeer), Optional(std::string("Push Name")));
  purple_blist_remove_buddy(buddy);
}

// Session threads ask whether a log line would be written before they bridge it; the answer follows the debug UI's
// filter from the next dispatch on.
TEST_F(HostSettingsSnapshotTest, LogLevelsFollowTheHostsDebugSetting) {
  PurpleAccount* account = Login();
  const HostServices& host = Recorder().Services();
  for (int level = 1; level <= 4; ++level) EXPECT_EQ(host.log_enabled(level), 1) << level;
  host_->SetDebugMinLevel(PURPLE_DEBUG_WARNING);
  Dispatch(account);
  EXPECT_EQ(host.log_enabled(1), 0);
  EXPECT_EQ(host.log_enabled(2), 0);
  EXPECT_EQ(host.log_enabled(3), 1);
  EXPECT_EQ(host.log_enabled(4), 1);
  // libpurple's own debug output writes every level, whatever the UI filters.
  purple_debug_set_enabled(TRUE);
  Dispatch(account);
  EXPECT_EQ(host.log_enabled(1), 1);
  purple_debug_set_enabled(FALSE);
  host_->SetDebugMinLevel(PURPLE_DEBUG_ALL);
  Dispatch(account);
  EXPECT_EQ(host.log_enabled(1), 1);
}

}  // namespace
}  // namespace kestrel::testing
