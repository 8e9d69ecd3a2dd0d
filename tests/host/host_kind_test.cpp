// What the plugin does for the host it runs in: built twice, once in a host that names itself like any other UI
// (Pidgin and Finch get exactly this) and once in one that names itself "BitlBee".
#include <gmock/gmock.h>

#include "host/connection_data.h"
#include "host_layer_test.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kQrSender[] = "Logon QR Code";
constexpr char kPeer[] = "4915550001@s.whatsapp.net";
const std::vector<uint8_t> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0};

bool InBitlBee() { return g_strcmp0(purple_core_get_ui(), "BitlBee") == 0; }

class HostKindTest : public HostLayerTest {
 protected:
  void SetUp() override {
    HostLayerTest::SetUp();
    host_->SetFieldRequests(false);  // BitlBee has none; the other hosts' IM fallback is compared with it
  }
  PurpleAccount* Login() { return LoginWithPassword(); }
};

TEST_F(HostKindTest, ConnectionSaysItSpeaksMarkupOnlyToBitlBee) {
  PurpleAccount* account = Login();
  PurpleConnection* gc = purple_account_get_connection(account);
  ASSERT_NE(gc, nullptr);
  EXPECT_EQ(gc->flags & (PURPLE_CONNECTION_NO_BGCOLOR | PURPLE_CONNECTION_NO_FONTSIZE),
            PURPLE_CONNECTION_NO_BGCOLOR | PURPLE_CONNECTION_NO_FONTSIZE);
  EXPECT_EQ((gc->flags & PURPLE_CONNECTION_HTML) != 0, InBitlBee());
}

TEST_F(HostKindTest, BitlBeeAsksForAPasswordToCarryTheCredentials) {
  EXPECT_EQ((host_->protocol()->options & OPT_PROTO_NO_PASSWORD) == 0, InBitlBee());
  EXPECT_NE(host_->protocol()->options & OPT_PROTO_IM_IMAGE, 0);
}

TEST_F(HostKindTest, LinkingMessageIsPlainTextInBitlBee) {
  PurpleAccount* account = Login();
  Record record(account, LARK_MESSAGE_LOGIN);
  record.Pairing("ABCD-EFGH", "2@AbCd,xyz==", "█▀▄\n▀▀▀\n");
  record.Blob(kPng);
  Send(record);
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->WritesTo(kQrSender).empty(); }));
  const ConversationWrite write = host_->WritesTo(kQrSender)[0];
  if (!InBitlBee()) {
    // Unchanged: the image from the image store.
    EXPECT_NE(write.flags & PURPLE_MESSAGE_IMAGES, 0);
    EXPECT_THAT(write.message, HasSubstr("<img id=\""));
    return;
  }
  EXPECT_EQ(write.message,
            "Please enter pairing code ABCD-EFGH or scan the QR code with your phone.\n"
            "Your UI does not handle images. The next lines emulate the QR code with text characters. If viewed with "
            "a mono-spaced font, scanning may succeed.\n"
            "█▀▄\n▀▀▀\n"
            "In case the QR code above does not work, this is the challenge data. Use the QR code generator of your "
            "choice to turn it into an image:\n"
            "2@AbCd,xyz==");
  EXPECT_EQ(write.flags & PURPLE_MESSAGE_IMAGES, 0);
  EXPECT_NE(write.flags & PURPLE_MESSAGE_NO_LOG, 0);
}

TEST_F(HostKindTest, MessageMarkupIsWhatBitlBeeStrips) {
  PurpleAccount* account = Login();
  Recorder().Send(Record(account, LARK_MESSAGE_TEXT)
                      .Remote(kPeer)
                      .Sender(kPeer)
                      .Text("it&#39;s &#34;ok&#34; &amp; fine<br>line<br/>two")
                      .Timestamp(1700000000)
                      .Take());
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->WritesTo(kPeer).empty(); }));
  const std::string shown = host_->WritesTo(kPeer)[0].message;
  if (InBitlBee()) {
    EXPECT_EQ(shown, "it&apos;s &quot;ok&quot; &amp; fine<br>line<br>two");
  } else {
    EXPECT_EQ(shown, "it&#39;s &#34;ok&#34; &amp; fine<br>line<br/>two");
  }
}

// BitlBee relays a system line in a query as the contact's words: the line says it is the system's, with or without
// the flag that "bridge-compatibility" removes. Other hosts mark it by the flag alone.
class HostKindSystemLineTest : public HostKindTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostKindSystemLineTest, SystemLinesAreMarkedAsSuchInBitlBee) {
  PurpleAccount* account = Login();
  purple_account_set_bool(account, "bridge-compatibility", GetParam() ? TRUE : FALSE);
  Recorder().Send(Record(account, LARK_MESSAGE_SYSTEM).Remote(kPeer).Text("Error sending message: 479").Take());
  Recorder().Send(Record(account, LARK_MESSAGE_TEXT).Remote(kPeer).Sender(kPeer).Text("*** hi").Take());
  ASSERT_TRUE(host_->PumpUntil([&] { return host_->WritesTo(kPeer).size() == 2; }));
  EXPECT_EQ(host_->WritesTo(kPeer)[0].message, std::string(InBitlBee() ? "*** " : "") + "Error sending message: 479");
  EXPECT_EQ(host_->WritesTo(kPeer)[1].message, "*** hi");  // what a contact writes stays as it is
}

INSTANTIATE_TEST_SUITE_P(BridgeCompatibility, HostKindSystemLineTest, ::testing::Bool());

// At the end of the contact list the groups are asked for; only outside BitlBee, which prints a host room list into
// its control channel, do they fill one.
TEST_F(HostKindTest, TheGroupsFillARoomListOutsideBitlBeeOnly) {
  PurpleAccount* account = Login();
  Recorder().Send(Record(account, LARK_MESSAGE_NAME).Take());
  ASSERT_TRUE(host_->PumpUntil([&] { return !Recorder().Calls("query_groups").empty(); }));
  auto* data = static_cast<lark_connection_data*>(purple_connection_get_protocol_data(purple_account_get_connection(account)));
  EXPECT_EQ(data->roomlist != nullptr, !InBitlBee());
  constexpr char kGroup[] = "120363025246125244@g.us";
  Recorder().Send(Record(account, LARK_MESSAGE_GROUP).Remote(kGroup).Name("Family").Take());
  ASSERT_TRUE(host_->PumpUntil([&] { return host_->protocol()->find_blist_chat(account, kGroup) != nullptr; }));
}

// BitlBee drops the result of a chat send, so a line that cannot go out is said so in the chat there.
TEST_F(HostKindTest, AChatLineThatCannotBeSentIsReportedInBitlBee) {
  constexpr char kGroup[] = "120363025246125244@g.us";
  PurpleAccount* account = Login();
  PurpleConnection* gc = purple_account_get_connection(account);
  Recorder().SetAnswer("query_group_participants", SessionAnswer::Texts({kUser}));
  Recorder().Send(Record(account, LARK_MESSAGE_GROUP).Remote(kGroup).Name("Family").Take());
  ASSERT_TRUE(host_->PumpUntil([&] { return host_->protocol()->find_blist_chat(account, kGroup) != nullptr; }));
  GHashTable* components = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(components, g_strdup("name"), g_strdup(kGroup));
  host_->protocol()->join_chat(gc, components);
  g_hash_table_destroy(components);
  Recorder().SetAnswer("send_message", SessionAnswer::Number(-1));
  EXPECT_EQ(host_->protocol()->chat_send(gc, static_cast<int>(g_str_hash(kGroup)), "first line", PURPLE_MESSAGE_SEND), -1);
  const auto writes = host_->WritesTo(kGroup);
  if (InBitlBee()) {
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].message, "*** Unable to send message.");
    EXPECT_NE(writes[0].flags & PURPLE_MESSAGE_ERROR, 0);
  } else {
    EXPECT_TRUE(writes.empty());  // the host reports it
  }
}

}  // namespace
}  // namespace kestrel::testing
