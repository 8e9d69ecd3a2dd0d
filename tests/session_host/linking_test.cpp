// Linking a new account through the host's dialog, logging in again with the stored credentials, and the ways a
// login fails, all with the real plugin against the simulated service.
#include <functional>

#include "base/format.h"
#include "sim_host_test.h"

namespace kestrel::testing {
namespace {

constexpr char kQRPrefix[] = "https://wa.me/settings/linked_devices#";
constexpr char kBuddy[] = "15550003333@s.whatsapp.net";

class SessionLinkingTest : public SimHostTest {};

TEST_F(SessionLinkingTest, NewAccountLinksThroughTheDialogThenLogsInWithItsCredentials) {
  PurpleAccount* account = NewAccount(kUser, {{"fake-online", true}});
  PurpleBuddy* buddy = purple_buddy_new(account, kBuddy, nullptr);
  purple_blist_add_buddy(buddy, nullptr, nullptr, nullptr);

  Connect(account);
  const FieldRequest* dialog = WaitForLinkingDialog(account);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->title, "Logon QR Code");
  EXPECT_EQ(dialog->secondary, std::string("WhatsApp account ") + kUser);
  const std::string code = dialog->strings.at("pairing_code");
  ASSERT_EQ(code.size(), 9u) << code;
  EXPECT_EQ(code[4], '-');
  const std::string qr = dialog->strings.at("qr_data");
  EXPECT_EQ(qr.rfind(kQRPrefix, 0), 0u) << qr;
  ASSERT_EQ(dialog->images.count("qr_image"), 1u);
  EXPECT_GT(dialog->images.at("qr_image"), 0u);
  const ServiceConnection registering = Current();
  EXPECT_EQ(registering.kind, "registration");
  // The history-sync record of the registration holds only its three limits.
  EXPECT_EQ(registering.history_sync_fields, "1,2,3");

  // The phone scans the text exactly as the dialog shows it.
  ASSERT_TRUE(Approve(qr)) << sim_error_;
  ASSERT_TRUE(PumpUntil([&] { return !AccountString(account, "credentials").empty(); }));
  auto device = Device(kLinkedDevice);
  ASSERT_TRUE(device);
  const std::string credentials = Sprintf("%s|%x", kLinkedDevice, device->registration_id);
  EXPECT_EQ(AccountString(account, "credentials"), credentials);
  EXPECT_EQ(std::string(purple_account_get_password(account)), credentials);
  ASSERT_EQ(host_->password_signals.size(), 1u);
  EXPECT_EQ(host_->password_signals[0].password, credentials);
  EXPECT_TRUE(PumpUntil([&] { return dialog->closed; }));

  ASSERT_TRUE(WaitForConnection(2, "login"));
  EXPECT_EQ(Current().username, 15550001111u);
  EXPECT_EQ(Current().device, 7u);
  // A freshly linked device has no push name yet, and this phone syncs no settings: the host connection is not
  // complete.
  EXPECT_FALSE(purple_account_is_connected(account));
  EXPECT_FALSE(DisconnectOf(account));

  Disconnect(account);
  SetPushName(kLinkedDevice, "Sim User");

  const size_t dialogs = host_->requests.size();
  const int connections = Current().count;
  ConnectLinked(account);
  EXPECT_EQ(host_->requests.size(), dialogs);
  const ServiceConnection now = Current();
  EXPECT_GT(now.count, connections);
  EXPECT_EQ(now.kind, "login");
  EXPECT_EQ(now.device, 7u);
  PurpleStatus* status = purple_presence_get_active_status(purple_buddy_get_presence(buddy));
  ASSERT_NE(status, nullptr);
  EXPECT_STREQ(purple_status_get_id(status), "unavailable");
}

// The release path: the phone shares its app-state keys with the new device, whose settings sync brings its push
// name, so the first login completes.
TEST_F(SessionLinkingTest, NewAccountConnectsAfterLinkingOnceTheSettingsSyncBringsItsName) {
  EnableSync();
  PurpleAccount* account = NewAccount();
  Connect(account);
  const FieldRequest* dialog = WaitForLinkingDialog(account);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(Approve(dialog->strings.at("qr_data"))) << sim_error_;
  EXPECT_TRUE(WaitForConnected(account));
  EXPECT_TRUE(host_->HasDebugLine("AppStateSyncComplete and WAPatchCriticalBlock"));
  auto device = Device(kLinkedDevice);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->push_name, "Sim User");
}

// What one failing login looks like to the host.
struct LoginFailure {
  std::string name;
  // Makes the account (and whatever else the case needs) and connects it.
  std::function<PurpleAccount*(SimHostTest&)> arrange;
  std::string error;  // the disconnect reason; empty: no disconnect
  bool dialog = false;
};

class SessionLoginFailureTest : public SimHostTest, public ::testing::WithParamInterface<LoginFailure> {
 public:
  // The fixture's helpers, for the cases of the table.
  using SimHostTest::Approve;
  using SimHostTest::Connect;
  using SimHostTest::NewAccount;
  using SimHostTest::SeedLinkedDevice;
  using SimHostTest::WaitForLinkingDialog;
  PurpleAccount* first = nullptr;
};

TEST_P(SessionLoginFailureTest, HostSeesTheFailure) {
  const LoginFailure& c = GetParam();
  PurpleAccount* account = c.arrange(*this);
  ASSERT_NE(account, nullptr);
  if (!c.error.empty()) {
    ASSERT_TRUE(WaitForDisconnect(account)) << "no disconnect";
    EXPECT_EQ(DisconnectOf(account)->reason, PURPLE_CONNECTION_ERROR_OTHER_ERROR);
    EXPECT_NE(DisconnectOf(account)->text.find(c.error), std::string::npos) << DisconnectOf(account)->text;
    // Nothing that failed leaves credentials behind. Once closed, the session has joined its threads: everything it
    // sent is on the main loop, and running the loop dry handles it.
    ASSERT_TRUE(PumpUntil([&] { return purple_account_is_disconnected(account); }));
    ASSERT_TRUE(host_->Drain());
    EXPECT_TRUE(host_->password_signals.empty());
  }
  if (c.dialog) {
    ASSERT_NE(WaitForLinkingDialog(account), nullptr);
    if (c.error.empty()) {
      EXPECT_FALSE(DisconnectOf(account)) << DisconnectOf(account)->text;
    }
  }
  if (first != nullptr) {
    EXPECT_FALSE(DisconnectOf(first));
    EXPECT_FALSE(purple_account_is_disconnected(first));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionLoginFailureTest,
    ::testing::Values(
        LoginFailure{"SecondAccountWithTheSameUserName",
                     [](SimHostTest& t) {
                       auto& self = static_cast<SessionLoginFailureTest&>(t);
                       self.first = self.NewAccount();
                       self.Connect(self.first);
                       EXPECT_NE(self.WaitForLinkingDialog(self.first), nullptr);
                       // libpurple keeps one account per name, so the second one is renamed after it was made.
                       PurpleAccount* second = self.NewAccount("15550001111-second@s.whatsapp.net");
                       purple_account_set_username(second, kUser);
                       self.Connect(second);
                       return second;
                     },
                     "A connection to this username 15550001111@s.whatsapp.net already exists. Please fix your setup."},
        LoginFailure{"RegistrationIdDoesNotMatch",
                     [](SimHostTest& t) {
                       auto& self = static_cast<SessionLoginFailureTest&>(t);
                       PurpleAccount* account = self.NewAccount();
                       self.SeedLinkedDevice(account);
                       std::string credentials = purple_account_get_string(account, "credentials", "");
                       // One more than the stored id.
                       const uint32_t stored = std::stoul(credentials.substr(credentials.find('|') + 1), nullptr, 16);
                       purple_account_set_string(account, "credentials",
                                                 Sprintf("%s|%x", kLinkedDevice, stored + 1).c_str());
                       self.Connect(account);
                       return account;
                     },
                     "Incorrect credentials."},
        LoginFailure{"DeviceNoLongerInTheStoreLinksAnew",
                     [](SimHostTest& t) {
                       auto& self = static_cast<SessionLoginFailureTest&>(t);
                       PurpleAccount* account = self.NewAccount();
                       purple_account_set_string(account, "credentials", "15550001111:9@s.whatsapp.net|1a2b");
                       self.Connect(account);
                       return account;
                     },
                     "", true},
        LoginFailure{"PairSuccessForAnotherNumber",
                     [](SimHostTest& t) {
                       auto& self = static_cast<SessionLoginFailureTest&>(t);
                       PurpleAccount* account = self.NewAccount();
                       self.Connect(account);
                       const FieldRequest* dialog = self.WaitForLinkingDialog(account);
                       if (dialog == nullptr) return account;
                       (void)self.Approve(dialog->strings.at("qr_data"), "15559990000:7@s.whatsapp.net");
                       return account;
                     },
                     "Your username '15550001111@s.whatsapp.net' does not match the main device's ID "
                     "'15559990000@s.whatsapp.net'. Please adjust your username."}),
    [](const ::testing::TestParamInfo<LoginFailure>& info) { return info.param.name; });

// The pairing code needs an address; the QR code does not, so it still goes to the host after the error.
TEST_F(SessionLinkingTest, UserNameThatIsNoAddressFailsThePairingCodeButStillSendsTheQRCode) {
  PurpleAccount* account = NewAccount("@s.whatsapp.net");
  Connect(account);
  ASSERT_TRUE(WaitForDisconnect(account));
  EXPECT_EQ(DisconnectOf(account)->reason, PURPLE_CONNECTION_ERROR_OTHER_ERROR);
  EXPECT_NE(DisconnectOf(account)->text.find("„@s.whatsapp.net“ is not a valid WhatsApp JID"), std::string::npos)
      << DisconnectOf(account)->text;
  // The host shows it while the connection still stands, and drops it once the connection has gone.
  auto login_record_arrived = [&] {
    for (const auto& request : host_->requests) {
      if (request->account == account && request->strings.count("qr_data") != 0) return true;
    }
    return host_->HasDebugLine(". Ignoring message.");
  };
  EXPECT_TRUE(PumpUntil(login_record_arrived));
}

// Hosts that cannot show the PNG in a dialog get the QR code as an IM from "Logon QR Code".
struct QRFallback {
  std::string name;
  int qrcode_size;  // -1: the default
  bool field_requests;
  std::string expected;  // a part of the IM
};

class SessionQRFallbackTest : public SimHostTest, public ::testing::WithParamInterface<QRFallback> {};

TEST_P(SessionQRFallbackTest, QRCodeArrivesAsAnIM) {
  const QRFallback& c = GetParam();
  host_->SetFieldRequests(c.field_requests);
  std::map<std::string, Setting> settings;
  if (c.qrcode_size >= 0) settings["qrcode-size"] = c.qrcode_size;
  PurpleAccount* account = NewAccount(kUser, settings);
  Connect(account);
  ASSERT_TRUE(PumpUntil([&] { return !host_->WritesTo("Logon QR Code").empty(); }));
  const std::string im = host_->WritesTo("Logon QR Code").front().message;
  EXPECT_NE(im.find("Please enter pairing code "), std::string::npos) << im;
  EXPECT_NE(im.find(c.expected), std::string::npos) << im;
  EXPECT_NE(im.find(kQRPrefix), std::string::npos) << im;
  EXPECT_TRUE(host_->requests.empty());
  EXPECT_FALSE(DisconnectOf(account));
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionQRFallbackTest,
                         ::testing::Values(QRFallback{"SizeZeroSendsNoPNG", 0, true, "Your UI does not handle images."},
                                           QRFallback{"SizeZeroDrawsTheCodeInText", 0, true,
                                                      "\u2588\u2588\u2588\u2588"},
                                           QRFallback{"NoFieldRequestsGetTheImageInline", -1, false, "<img id=\""}),
                         [](const ::testing::TestParamInfo<QRFallback>& info) { return info.param.name; });

}  // namespace
}  // namespace kestrel::testing
