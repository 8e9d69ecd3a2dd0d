// The linking dialog: a field request where the host offers one, an IM otherwise.
#include <gmock/gmock.h>

#include "host_layer_test.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kQrSender[] = "Logon QR Code";
const std::vector<uint8_t> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0};

class HostLinkingDialogTest : public HostLayerTest {
 protected:
  void SendLogin(PurpleAccount* account, bool with_png) {
    Record record(account, LARK_MESSAGE_LOGIN);
    record.Pairing("ABCD-EFGH", "2@AbCd,xyz==", "█▀▄ <b>\n▀▀▀ &");
    if (with_png) record.Blob(kPng);
    Send(record);
  }
};

TEST_F(HostLinkingDialogTest, LoginRecordOpensTheFieldRequest) {
  PurpleAccount* account = Login();
  SendLogin(account, true);
  ASSERT_TRUE(host_->PumpUntil([&] { return host_->requests.size() == 1; }));
  const FieldRequest& request = *host_->requests[0];
  EXPECT_EQ(request.title, "Logon QR Code");
  EXPECT_EQ(request.primary, "Please enter pairing code or scan the QR code");
  EXPECT_EQ(request.secondary, std::string("WhatsApp account ") + kUser);
  EXPECT_EQ(request.ok_text, "OK");
  EXPECT_EQ(request.cancel_text, "Dismiss");
  EXPECT_EQ(request.account, account);
  EXPECT_EQ(request.who, kUser);
  EXPECT_EQ(request.strings.at("pairing_code"), "ABCD-EFGH");
  EXPECT_EQ(request.strings.at("qr_data"), "2@AbCd,xyz==");
  EXPECT_EQ(request.images.at("qr_image"), kPng.size());
  EXPECT_EQ(request.labels.at("pairing_code"), "Pairing Code");
  EXPECT_EQ(request.labels.at("qr_data"), "QR Code Data");
  EXPECT_EQ(request.labels.at("qr_image"), "QR Code Image");
  EXPECT_TRUE(host_->WritesTo(kQrSender).empty());
}

TEST_F(HostLinkingDialogTest, ANewCodeReplacesTheOpenDialog) {
  PurpleAccount* account = Login();
  SendLogin(account, true);
  SendLogin(account, true);
  ASSERT_TRUE(host_->PumpUntil([&] { return host_->requests.size() == 2; }));
  EXPECT_TRUE(host_->requests[0]->closed);
  EXPECT_FALSE(host_->requests[1]->closed);
}

TEST_F(HostLinkingDialogTest, DismissEndsTheConnectionWithoutReconnect) {
  PurpleAccount* account = Login();
  SendLogin(account, true);
  ASSERT_TRUE(host_->PumpUntil([&] { return host_->requests.size() == 1; }));
  ASSERT_TRUE(host_->Press(0, "Dismiss"));
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->disconnects.empty(); }));
  EXPECT_EQ(host_->disconnects[0].reason, PURPLE_CONNECTION_ERROR_OTHER_ERROR);
  EXPECT_EQ(host_->disconnects[0].text, "QR code was dismissed.");
  EXPECT_TRUE(purple_connection_error_is_fatal(host_->disconnects[0].reason));
}

TEST_F(HostLinkingDialogTest, OkLeavesTheConnectionAlone) {
  PurpleAccount* account = Login();
  SendLogin(account, true);
  ASSERT_TRUE(host_->PumpUntil([&] { return host_->requests.size() == 1; }));
  ASSERT_TRUE(host_->Press(0, "OK"));
  // A disconnect would be scheduled by now; running the loop dry runs it.
  ASSERT_TRUE(host_->Drain());
  EXPECT_TRUE(host_->disconnects.empty());
  EXPECT_FALSE(purple_account_is_disconnected(account));
}

TEST_F(HostLinkingDialogTest, PairingSuccessClosesTheDialog) {
  PurpleAccount* account = Login();
  SendLogin(account, true);
  Send(Record(account, LARK_MESSAGE_PAIRING_SUCCEEDED));
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->requests.empty() && host_->requests[0]->closed; }));
}

TEST_F(HostLinkingDialogTest, HostWithoutFieldRequestsGetsAnImWithTheImage) {
  host_->SetFieldRequests(false);
  PurpleAccount* account = Login();
  SendLogin(account, true);
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->WritesTo(kQrSender).empty(); }));
  ConversationWrite write = host_->WritesTo(kQrSender)[0];
  EXPECT_EQ(write.account, account);
  EXPECT_EQ(write.flags & (PURPLE_MESSAGE_RECV | PURPLE_MESSAGE_IMAGES | PURPLE_MESSAGE_NO_LOG),
            PURPLE_MESSAGE_RECV | PURPLE_MESSAGE_IMAGES | PURPLE_MESSAGE_NO_LOG);
  unsigned image_id = 0;
  ASSERT_EQ(sscanf(write.message.c_str(),
                   "Please enter pairing code ABCD-EFGH or scan the QR code with your phone.<br/><img id=\"%u\"/>",
                   &image_id),
            1);
  EXPECT_THAT(write.message,
              HasSubstr("<br/>In case the QR code above does not work, this is the challenge data. Use the QR code "
                        "generator of your choice to turn it into an image:<br/>2@AbCd,xyz=="));
  EXPECT_EQ(purple_imgstore_find_by_id(static_cast<int>(image_id)), nullptr);  // released after delivery
  EXPECT_TRUE(host_->requests.empty());
}

class HostTextQrTest : public HostLinkingDialogTest, public ::testing::WithParamInterface<bool> {};

// Without a PNG (or without field requests and a PNG the image store refused) the QR code arrives drawn in text.
TEST_P(HostTextQrTest, MissingPngGivesTheTextQrCode) {
  host_->SetFieldRequests(GetParam());
  PurpleAccount* account = Login();
  SendLogin(account, false);
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->WritesTo(kQrSender).empty(); }));
  ConversationWrite write = host_->WritesTo(kQrSender)[0];
  EXPECT_EQ(write.flags & (PURPLE_MESSAGE_RECV | PURPLE_MESSAGE_IMAGES | PURPLE_MESSAGE_NO_LOG),
            PURPLE_MESSAGE_RECV | PURPLE_MESSAGE_NO_LOG);
  EXPECT_EQ(write.message,
            "Please enter pairing code ABCD-EFGH or scan the QR code with your phone.<br/>Your UI does not handle "
            "images. The next lines emulate the QR code with text characters. If viewed with a mono-spaced font, "
            "scanning may succeed. In case you see the raw HTML (with br-tags), you need to convert them into "
            "newlines first.<br/>█▀▄ &lt;b&gt;\n▀▀▀ &amp;<br/>In case the QR code above does not work, this is the "
            "challenge data. Use the QR code generator of your choice to turn it into an image:<br/>2@AbCd,xyz==");
  EXPECT_TRUE(host_->requests.empty());
}

INSTANTIATE_TEST_SUITE_P(FieldRequests, HostTextQrTest, ::testing::Bool());

TEST_F(HostLinkingDialogTest, ChallengeDataFromTheServerIsEscapedInTheIm) {
  host_->SetFieldRequests(false);
  PurpleAccount* account = Login();
  Send(Record(account, LARK_MESSAGE_LOGIN).Pairing("ABCD-EFGH", "2@<img src=x>&,k==", "█"));
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->WritesTo(kQrSender).empty(); }));
  EXPECT_THAT(host_->WritesTo(kQrSender)[0].message, ::testing::EndsWith("<br/>2@&lt;img src=x&gt;&amp;,k=="));
}

}  // namespace
}  // namespace kestrel::testing
