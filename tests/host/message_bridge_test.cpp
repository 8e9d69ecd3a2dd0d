// The bridge from session threads to the main loop, and the dispatch of records that it drives.
#include <gmock/gmock.h>

#include <thread>

#include "host/connection_data.h"
#include "host_layer_test.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kPeer[] = "491709876543@s.whatsapp.net";

class HostMessageBridgeTest : public HostLayerTest {};

TEST_F(HostMessageBridgeTest, RecordsFromAnotherThreadAreShownOnTheMainLoop) {
  PurpleAccount* account = Login();
  std::thread producer([&] { Send(Record(account, LARK_MESSAGE_TEXT).Remote(kPeer).Sender(kPeer).Text("hello")); });
  producer.join();
  EXPECT_TRUE(host_->writes.empty());  // nothing touches libpurple before the main loop runs
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->WritesTo(kPeer).empty(); }));
  ConversationWrite write = host_->WritesTo(kPeer)[0];
  EXPECT_EQ(write.account, account);
  EXPECT_EQ(write.message, "hello");
  EXPECT_TRUE(write.flags & PURPLE_MESSAGE_RECV);
}

TEST_F(HostMessageBridgeTest, TimestampZeroIsTheDispatchTime) {
  PurpleAccount* account = Login();
  time_t before = time(nullptr);
  Send(Record(account, LARK_MESSAGE_TEXT).Remote(kPeer).Text("now").Timestamp(0));
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->WritesTo(kPeer).empty(); }));
  time_t after = time(nullptr);
  EXPECT_GE(host_->WritesTo(kPeer)[0].mtime, before);
  EXPECT_LE(host_->WritesTo(kPeer)[0].mtime, after);
}

struct OldMessageCase {
  const char* name;
  bool discard;
  int64_t seconds_before_login;
  bool shown;
};

class HostOldMessageTest : public HostMessageBridgeTest, public ::testing::WithParamInterface<OldMessageCase> {};

TEST_P(HostOldMessageTest, DiscardsOnlyMessagesOlderThanTheConnection) {
  const OldMessageCase& c = GetParam();
  PurpleAccount* account = Login({{"discard-old-messages", c.discard}});
  auto* data =
      static_cast<lark_connection_data*>(purple_connection_get_protocol_data(purple_account_get_connection(account)));
  ASSERT_NE(data, nullptr);
  int64_t login_time = data->connected_at + 1;
  Send(Record(account, LARK_MESSAGE_TEXT)
           .Remote(kPeer)
           .Text("stamped")
           .Timestamp(login_time - c.seconds_before_login)
           .DownloadHandle(77));
  Send(Record(account, LARK_MESSAGE_TEXT).Remote(kPeer).Text("marker"));
  ASSERT_TRUE(host_->PumpUntil([&] {
    auto writes = host_->WritesTo(kPeer);
    return !writes.empty() && writes.back().message == "marker";
  }));
  bool shown = host_->WritesTo(kPeer).size() == 2;
  EXPECT_EQ(shown, c.shown);
  EXPECT_EQ(host_->HasDebugLine("This message is older than the connection.\n"), !c.shown);
  // The handle is released whether or not the record was shown; no handler here takes it.
  ASSERT_EQ(Recorder().Calls("delete_handle").size(), 1u);
  EXPECT_EQ(Recorder().Calls("delete_handle")[0].number, 77);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostOldMessageTest,
                         ::testing::Values(OldMessageCase{"TwoSecondsBeforeDropped", true, 2, false},
                                           OldMessageCase{"OneSecondBeforeShown", true, 1, true},
                                           OldMessageCase{"KeptWithoutTheSetting", false, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostMessageBridgeTest, RecordForAnAccountWithoutConnectionIsDroppedAndReleased) {
  PurpleAccount* offline = host_->CreateAccount("491700000000@s.whatsapp.net");
  Send(Record(offline, LARK_MESSAGE_ATTACHMENT).Remote(kPeer).Blob({1, 2, 3}).DownloadHandle(5));
  char* line = g_strdup_printf("No account %p. Ignoring message.\n", static_cast<void*>(offline));
  std::string expected(line);
  g_free(line);
  ASSERT_TRUE(PumpUntilLogged(expected));
  ASSERT_EQ(Recorder().Calls("delete_handle").size(), 1u);
  EXPECT_EQ(Recorder().Calls("delete_handle")[0].number, 5);
  EXPECT_TRUE(host_->writes.empty());
}

TEST_F(HostMessageBridgeTest, InvalidTypeIsLoggedAndReleased) {
  PurpleAccount* account = Login();
  Send(Record(account, 17).Text("x").Blob({9}).DownloadHandle(6));
  Send(Record(account, -1).Text("y"));
  ASSERT_TRUE(PumpUntilLogged("recieved invalid message type 17.\n"));
  EXPECT_TRUE(PumpUntilLogged("recieved invalid message type -1.\n"));
  ASSERT_EQ(Recorder().Calls("delete_handle").size(), 1u);
  EXPECT_EQ(Recorder().Calls("delete_handle")[0].number, 6);
}

TEST_F(HostMessageBridgeTest, TypeNoneIsNotImplementedAndFreesItsBlob) {
  PurpleAccount* account = Login();
  Send(Record(account, LARK_MESSAGE_NONE).Blob({1, 2, 3, 4}));
  EXPECT_TRUE(PumpUntilLogged("Handling this message type is not implemented.\n"));
}

struct LogLevelCase {
  int8_t subtype;
  PurpleDebugLevel level;
};

class HostLogRecordTest : public HostMessageBridgeTest, public ::testing::WithParamInterface<LogLevelCase> {};

TEST_P(HostLogRecordTest, GoesToTheDebugLogAtItsLevel) {
  const LogLevelCase& c = GetParam();
  std::string text = "[Client] socket closed " + std::to_string(c.subtype) + "\n";
  Send(Record(nullptr, LARK_MESSAGE_LOG).Subtype(c.subtype).Text(text.c_str()));
  ASSERT_TRUE(PumpUntilLogged(text));
  int seen = 0;
  for (const DebugLine& line : host_->DebugLines()) {
    if (line.text != text) continue;
    ++seen;
    EXPECT_EQ(line.level, c.level);
    EXPECT_EQ(line.category, "kestrel");
  }
  EXPECT_EQ(seen, 1);
}

INSTANTIATE_TEST_SUITE_P(Levels, HostLogRecordTest,
                         ::testing::Values(LogLevelCase{1, PURPLE_DEBUG_MISC}, LogLevelCase{2, PURPLE_DEBUG_INFO},
                                           LogLevelCase{3, PURPLE_DEBUG_WARNING}, LogLevelCase{4, PURPLE_DEBUG_ERROR}),
                         [](const auto& info) { return "Subtype" + std::to_string(info.param.subtype); });

TEST_F(HostMessageBridgeTest, TypingRecordsSetTheConversationsTypingState) {
  PurpleAccount* account = Login();
  PurpleConversation* conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account, kPeer);
  PurpleConvIm* im = purple_conversation_get_im_data(conv);
  Send(Record(account, LARK_MESSAGE_TYPING).Remote(kPeer));
  ASSERT_TRUE(host_->PumpUntil([&] { return purple_conv_im_get_typing_state(im) == PURPLE_TYPING; }));
  EXPECT_EQ(purple_conv_im_get_typing_timeout(im), 0);  // no timeout: it lasts until "typing_stopped"
  Send(Record(account, LARK_MESSAGE_TYPING_STOPPED).Remote(kPeer));
  EXPECT_TRUE(host_->PumpUntil([&] { return purple_conv_im_get_typing_state(im) == PURPLE_NOT_TYPING; }));
  purple_conversation_destroy(conv);
}

TEST_F(HostMessageBridgeTest, DispatchLineNamesEveryFieldAndPrintsNullForAbsentTexts) {
  PurpleAccount* account = Login();
  Send(Record(account, LARK_MESSAGE_TYPING).Remote(kPeer).Timestamp(1700000000));
  char* line = g_strdup_printf(
      "recieved typing (subtype 0) for account %p remote %s (isGroup 0) sender (null) (alias (null), isOutgoing 0) "
      "sent 1700000000: (null)\n",
      static_cast<void*>(account), kPeer);
  std::string expected(line);
  g_free(line);
  EXPECT_TRUE(PumpUntilLogged(expected));
}

}  // namespace
}  // namespace kestrel::testing
