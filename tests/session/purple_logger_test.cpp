#include "session/purple_logger.h"

#include <gtest/gtest.h>

#include "fake_host.h"
#include "session/record_senders.h"

namespace kestrel::session {
namespace {

using testing::FakeHost;

class PurpleLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeHost::Get().Reset(); }
};

TEST_F(PurpleLoggerTest, LinesCarryTopicAndHostLevel) {
  purpleLogger log(testing::FakeAccount(1), "Handler");
  log.Debugf("a %d", 1);
  log.Infof("b %s", "x");
  log.Warnf("c");
  log.Errorf("d %q", "y");
  auto records = FakeHost::Get().Records(LARK_MESSAGE_LOG);
  ASSERT_EQ(records.size(), 4u);
  const std::pair<int, const char*> want[] = {
      {1, "[Handler] a 1\n"}, {2, "[Handler] b x\n"}, {3, "[Handler] c\n"}, {4, "[Handler] d \"y\"\n"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].subtype, want[i].first);
    EXPECT_EQ(records[i].text, want[i].second);
    // Log records carry no account.
    EXPECT_EQ(records[i].account, nullptr);
  }
}

// A level the host does not write never becomes a record.
TEST_F(PurpleLoggerTest, LevelsTheHostSkipsAreNotBridged) {
  auto root = std::make_shared<purpleLogger>(testing::FakeAccount(1), "Client");
  auto sub = root->Sub("Recv");
  FakeHost::Get().SetMinLogLevel(2);
  EXPECT_FALSE(sub->Enabled(LogLevel::kDebug));
  sub->Debugf("node %s", "skipped");
  root->Debugf("skipped");
  root->Infof("kept");
  FakeHost::Get().SetMinLogLevel(1);
  sub->Debugf("now %s", "kept too");
  EXPECT_EQ(FakeHost::Get().LogLines(), (std::vector<std::string>{"[Client] kept\n", "[Client/Recv] now kept too\n"}));
}

TEST_F(PurpleLoggerTest, SubLoggersJoinTopics) {
  auto root = std::make_shared<purpleLogger>(testing::FakeAccount(1), "Handler");
  auto profile = root->Sub("Profile");
  profile->Infof("picture for %s", "123@s.whatsapp.net");
  profile->Sub("HTTP")->Debugf("get");
  auto lines = FakeHost::Get().LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[Handler/Profile] picture for 123@s.whatsapp.net\n");
  EXPECT_EQ(lines[1], "[Handler/Profile/HTTP] get\n");
}

TEST_F(PurpleLoggerTest, FormatCharactersInArgumentsStayText) {
  purpleLogger log(nullptr, "Client");
  log.Infof("%s", "100% sure %s");
  EXPECT_EQ(FakeHost::Get().LogLines().at(0), "[Client] 100% sure %s\n");
}

TEST_F(PurpleLoggerTest, RecordSendersFillOnlyTheirFields) {
  PurpleAccount* account = testing::FakeAccount(2);
  purple_error(account, "Incorrect credentials.", true);
  purple_error(account, "Disconnected.", false);
  purple_set_credentials(account, "1@s.whatsapp.net:3|1a2b");
  purple_pairing_succeeded(account);
  purple_connected(account);
  purple_update_name(account, "1@s.whatsapp.net", "Alice");
  purple_display_text_message(account, "1@s.whatsapp.net", false, false, "1@s.whatsapp.net", std::nullopt, "ID1", 42,
                              "hi");
  const Bytes png = {0x89, 'P', 'N', 'G'};
  purple_display_qrcode(account, "ABCD-EFGH", "2@ref", "qr", png);
  purple_display_qrcode(account, "", "2@ref", "qr", {});
  auto r = FakeHost::Get().Records();
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[0].msgtype, LARK_MESSAGE_ERROR);
  EXPECT_EQ(r[0].subtype, 1);
  EXPECT_EQ(r[0].text, "Incorrect credentials.");
  EXPECT_EQ(r[1].subtype, 0);
  EXPECT_EQ(r[2].msgtype, LARK_MESSAGE_CREDENTIALS);
  EXPECT_EQ(r[2].text, "1@s.whatsapp.net:3|1a2b");
  EXPECT_EQ(r[3].msgtype, LARK_MESSAGE_PAIRING_SUCCEEDED);
  EXPECT_EQ(r[4].msgtype, LARK_MESSAGE_CONNECTED);
  EXPECT_FALSE(r[4].text);
  EXPECT_EQ(r[5].msgtype, LARK_MESSAGE_NAME);
  EXPECT_EQ(r[5].remoteJid, "1@s.whatsapp.net");
  EXPECT_EQ(r[5].name, "Alice");
  EXPECT_EQ(r[6].msgtype, LARK_MESSAGE_TEXT);
  EXPECT_FALSE(r[6].name);
  EXPECT_EQ(r[6].messageId, "ID1");
  EXPECT_EQ(r[6].timestamp, 42);
  EXPECT_EQ(r[7].msgtype, LARK_MESSAGE_LOGIN);
  EXPECT_EQ(r[7].pairing_code, "ABCD-EFGH");
  EXPECT_EQ(r[7].blob, png);
  EXPECT_EQ(r[7].blobsize, 4u);
  EXPECT_EQ(r[8].blobsize, 0u);
  EXPECT_TRUE(r[8].blob.empty());
  for (const auto& rec : r) EXPECT_EQ(rec.account, account);
}

}  // namespace
}  // namespace kestrel::session
