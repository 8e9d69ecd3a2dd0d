#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "fake_host.h"
#include "session/event_handler.h"
#include "session/handler_registry.h"
#include "session/lark_session.h"
#include "session/linking.h"
#include "session/local_url.h"
#include "session/login.h"
#include "session/login_store.h"
#include "temp_dir.h"

namespace kestrel::session {
namespace {

using testing::FakeAccount;
using testing::FakeHost;
using testing::Record;

constexpr char kUser[] = "4915112345678@s.whatsapp.net";

int Threads() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

types::JID J(std::string_view text) { return *types::ParseJID(text); }

// The phone's identity as pairing leaves it, so that the device can be saved.
void FillAccount(store::Device& d) {
  d.Account.set_details("details");
  d.Account.set_accountsignature(std::string(64, 'a'));
  d.Account.set_accountsignaturekey(std::string(32, 'k'));
  d.Account.set_devicesignature(std::string(64, 'd'));
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeHost::Get().Reset();
    // Nothing listens there: connecting fails at once.
    ::setenv("KESTREL_TEST_WS_URL", "ws://127.0.0.1:1/ws/chat", 1);
    // Sanitizer runtimes start a helper thread with the first thread of the process; count from after that.
    std::thread([] {}).join();
    threads_before_ = Threads();
  }
  void TearDown() override {
    for (int i = 0; i < 4; ++i) lark_session_close(FakeAccount(i), nullptr, nullptr);
    ::unsetenv("KESTREL_TEST_WS_URL");
  }

  HandlerPtr Login(PurpleAccount* account, const std::string& username = kUser, const std::string& credentials = "") {
    FakeHost::Get().AddAccount(account);
    const bool existed = HandlerRegistry::Get().Find(account) != nullptr;
    lark_session_login(account, dir_.path().c_str(), username.c_str(), credentials.c_str(), "");
    auto h = HandlerRegistry::Get().Find(account);
    // The connect attempt fails at once; its error arrives before the test goes on.
    if (h && !existed) {
      EXPECT_TRUE(FakeHost::Get().WaitUntil([](const std::vector<Record>& records) {
        for (const auto& r : records) {
          if (r.msgtype == LARK_MESSAGE_ERROR && r.subtype == 0) return true;
        }
        return false;
      })) << "no connect error";
    }
    return h;
  }

  // Handles one event as the client would dispatch it.
  void Dispatch(const HandlerPtr& h, events::Event event) { h->client->dispatchEvent(event); }

  std::vector<Record> Errors() const { return FakeHost::Get().Records(LARK_MESSAGE_ERROR); }

  testing::TempDir dir_;
  int threads_before_ = 0;
};

TEST_F(HandlerTest, ConnectFailureIsNotFatalAndCloseLeavesNothingBehind) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "kestrel.db"));
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].subtype, 0);
  // The handler stays registered until close.
  EXPECT_EQ(HandlerRegistry::Get().Find(FakeAccount(0)), h);
  h.reset();
  lark_session_close(FakeAccount(0), dir_.path().c_str(), kUser);
  EXPECT_FALSE(HandlerRegistry::Get().Find(FakeAccount(0)));
  // A cache that was never filled is saved as null.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / (std::string(kUser) + ".json")));
  EXPECT_EQ(Threads(), threads_before_);
  bool db_line = false;
  for (const auto& line : FakeHost::Get().LogLines()) {
    db_line = db_line || line.starts_with("[Database] sqlite connecting to file:" + dir_.path().string());
  }
  EXPECT_TRUE(db_line);
}

TEST_F(HandlerTest, SecondLoginsAreRefused) {
  ASSERT_TRUE(Login(FakeAccount(0)));
  FakeHost::Get().Reset();
  Login(FakeAccount(0));
  Login(FakeAccount(1));
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].text, "This connection already exists.");
  EXPECT_EQ(errors[1].text,
            "A connection to this username 4915112345678@s.whatsapp.net already exists. Please fix "
            "your setup.");
  EXPECT_EQ(errors[1].subtype, 1);
  EXPECT_FALSE(HandlerRegistry::Get().Find(FakeAccount(1)));
  EXPECT_TRUE(HandlerRegistry::Get().Find(FakeAccount(0)));
}

TEST_F(HandlerTest, IncorrectCredentialsAreFatal) {
  // Seed a linked device, then log in with a registration id that does not match.
  {
    LoginStoreRequest r;
    r.address_setting = "file:$purple_user_dir/kestrel.db?_pragma=foreign_keys(1)";
    r.user_dir = dir_.path().string();
    r.username = kUser;
    auto store = open_login_store(r);
    ASSERT_TRUE(store);
    store->device->ID = J("4915112345678:7@s.whatsapp.net");
    FillAccount(*store->device);
    ASSERT_TRUE(store->device->Save(Context()));
    store->container->Close();
  }
  EXPECT_FALSE(Login(FakeAccount(0), kUser, "4915112345678:7@s.whatsapp.net|0"));
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Errors()[0].text, "Incorrect credentials.");
  EXPECT_EQ(Errors()[0].subtype, 1);
}

TEST_F(HandlerTest, QRCodeShowsPairingErrorThenTheCode) {
  auto h = Login(FakeAccount(0), "1.2.3@s.whatsapp.net");
  ASSERT_TRUE(h);
  FakeHost::Get().Reset();
  FakeHost::Get().AddAccount(FakeAccount(0));
  Dispatch(h, events::QR{{"2@first,code", "2@second,code"}});
  std::vector<Record> records;
  for (auto& r : FakeHost::Get().Records()) {
    if (r.msgtype != LARK_MESSAGE_LOG) records.push_back(r);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].msgtype, LARK_MESSAGE_ERROR);
  EXPECT_EQ(records[0].subtype, 1);
  EXPECT_EQ(records[0].text, "„1.2.3@s.whatsapp.net“ is not a valid WhatsApp JID");
  EXPECT_EQ(records[1].msgtype, LARK_MESSAGE_LOGIN);
  auto login = FakeHost::Get().Records(LARK_MESSAGE_LOGIN);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].pairing_code, "");
  EXPECT_EQ(login[0].pairing_qrdata, "2@first,code");
  EXPECT_TRUE(login[0].pairing_qrterminal->starts_with("█████"));
  EXPECT_EQ(std::string(login[0].blob.begin(), login[0].blob.begin() + 4), "\x89PNG");
  EXPECT_EQ(login[0].blobsize, login[0].blob.size());
}

TEST_F(HandlerTest, QRCodeSizeZeroGivesNoPng) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  FakeHost::Get().SetSetting(FakeAccount(0), "qrcode-size", 0);
  Dispatch(h, events::QR{{"2@ref"}});
  auto login = FakeHost::Get().Records(LARK_MESSAGE_LOGIN);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].blobsize, 0u);
  EXPECT_TRUE(login[0].blob.empty());
  EXPECT_FALSE(login[0].pairing_qrterminal->empty());
}

TEST_F(HandlerTest, ConnectionEvents) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  struct Case {
    events::Event event;
    const char* text;
    int fatal;
  } cases[] = {
      {events::LoggedOut{}, "Logged out. Please link again.", 1},
      {events::StreamReplaced{}, "Connection stream has been replaced. Reconnecting...", 0},
      {events::Disconnected{}, "Disconnected.", 0},
  };
  for (const auto& c : cases) {
    FakeHost::Get().Reset();
    FakeHost::Get().AddAccount(FakeAccount(0));
    Dispatch(h, c.event);
    auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u) << c.text;
    EXPECT_EQ(errors[0].text, c.text);
    EXPECT_EQ(errors[0].subtype, c.fatal) << c.text;
  }
}

TEST_F(HandlerTest, ConnectedRecordWaitsForThePushName) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  FakeHost::Get().SetSetting(FakeAccount(0), "ignore-newsletters", true);
  Dispatch(h, events::Connected{});
  EXPECT_TRUE(FakeHost::Get().Records(LARK_MESSAGE_CONNECTED).empty());
  Dispatch(h, events::AppStateSyncComplete{"regular", 1, false});
  EXPECT_TRUE(FakeHost::Get().Records(LARK_MESSAGE_CONNECTED).empty());
  h->client->Store->PushName = "Me";
  Dispatch(h, events::AppStateSyncComplete{"critical_block", 2, false});
  EXPECT_EQ(FakeHost::Get().Records(LARK_MESSAGE_CONNECTED).size(), 1u);
  Dispatch(h, events::Connected{});
  EXPECT_EQ(FakeHost::Get().Records(LARK_MESSAGE_CONNECTED).size(), 2u);
}

TEST_F(HandlerTest, PairSuccessStoresCredentialsAndPrunesStaleDevices) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  // Devices an earlier link of the same number and another account left in the store.
  auto seed = [&](std::string_view jid) {
    auto d = h->container->NewDevice();
    d->ID = J(jid);
    FillAccount(*d);
    ASSERT_TRUE(d->Save(Context()));
  };
  seed("4915112345678:3@s.whatsapp.net");
  seed("4917700000000:2@s.whatsapp.net");
  auto& device = h->client->Store;
  device->ID = J("4915112345678:9@s.whatsapp.net");
  FillAccount(*device);
  ASSERT_TRUE(device->Save(Context()));
  FakeHost::Get().Reset();
  FakeHost::Get().AddAccount(FakeAccount(0));

  Dispatch(h, events::PairSuccess{J("4915112345678:9@s.whatsapp.net"), {}, "", "android", nullptr});
  auto records = FakeHost::Get().Records();
  std::vector<Record> relevant;
  for (auto& r : records) {
    if (r.msgtype != LARK_MESSAGE_LOG) relevant.push_back(r);
  }
  ASSERT_EQ(relevant.size(), 2u);
  EXPECT_EQ(relevant[0].msgtype, LARK_MESSAGE_CREDENTIALS);
  EXPECT_EQ(relevant[0].text, Sprintf("4915112345678:9@s.whatsapp.net|%x", device->RegistrationID));
  EXPECT_EQ(relevant[1].msgtype, LARK_MESSAGE_PAIRING_SUCCEEDED);

  auto left = h->container->GetAllDevices(Context());
  ASSERT_TRUE(left);
  std::vector<std::string> ids;
  for (auto& d : *left) ids.push_back(d->ID->String());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"4915112345678:9@s.whatsapp.net", "4917700000000:2@s.whatsapp.net"}));

  // No key material in the log.
  for (const auto& line : FakeHost::Get().LogLines()) {
    if (line.find("client.Store: ") != std::string::npos) {
      EXPECT_NE(line.find("NoiseKey:[redacted]"), std::string::npos) << line;
    }
  }
}

TEST_F(HandlerTest, PairSuccessForAnotherNumberStoresNothing) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  h->client->Store->ID = J("4917700000000:9@s.whatsapp.net");
  Dispatch(h, events::PairSuccess{J("4917700000000:9@s.whatsapp.net"), {}, "", "android", nullptr});
  EXPECT_TRUE(FakeHost::Get().Records(LARK_MESSAGE_CREDENTIALS).empty());
  auto errors = Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().text,
            "Your username '4915112345678@s.whatsapp.net' does not match the main device's ID "
            "'4917700000000@s.whatsapp.net'. Please adjust your username.");
  EXPECT_EQ(errors.back().subtype, 1);
}

TEST_F(HandlerTest, PairSuccessWithoutDeviceID) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  Dispatch(h, events::PairSuccess{J("4915112345678:9@s.whatsapp.net"), {}, "", "", nullptr});
  ASSERT_FALSE(Errors().empty());
  EXPECT_EQ(Errors().back().text, "Pairing succeded, but device ID is missing.");
}

TEST_F(HandlerTest, CallsAndUndecryptableMessagesBecomeTexts) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  events::UndecryptableMessage u;
  u.Info.Chat = J("4917700000000@s.whatsapp.net");
  u.Info.Sender = J("4917700000000:2@s.whatsapp.net");
  u.Info.ID = "ABC";
  u.Info.PushName = "Bob";
  u.UnavailableType = "view_once";
  Dispatch(h, u);
  u.UnavailableType = "";
  Dispatch(h, u);
  u.UnavailableType = "sender_drop";
  Dispatch(h, u);
  u.UnavailableType = "<b>bold</b> & \"quoted\"";
  Dispatch(h, u);
  events::CallOffer call;
  call.From = J("4917700000000@s.whatsapp.net");
  call.CallCreator = J("4917700000000:2@s.whatsapp.net");
  Dispatch(h, call);
  auto texts = FakeHost::Get().Records(LARK_MESSAGE_TEXT);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].text, "sent an undecryptable view_once message. The message might arrive here later.");
  EXPECT_EQ(texts[0].senderJid, "4917700000000@s.whatsapp.net");
  EXPECT_EQ(texts[0].name, "Bob");
  EXPECT_EQ(texts[0].messageId, "ABC");
  EXPECT_EQ(texts[1].text, "sent an undecryptable message. The message might arrive here later.");
  EXPECT_EQ(texts[2].text,
            "sent an undecryptable &lt;b&gt;bold&lt;/b&gt; &amp; &#34;quoted&#34; message. The message might arrive "
            "here later.");
  EXPECT_EQ(texts[3].text, "This contact is trying to call you, but kestrel does not support calls.");
  EXPECT_FALSE(texts[3].name);
}

TEST_F(HandlerTest, ATooLargeMessageIsOneSystemLineInItsConversation) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  struct Case {
    const char* chat;
    const char* sender;
    bool is_group;
    const char* shown_in;
  };
  const Case cases[] = {
      {"4917700000000@s.whatsapp.net", "4917700000000:2@s.whatsapp.net", false, "4917700000000@s.whatsapp.net"},
      {"120363000000000001@g.us", "4917700000000@s.whatsapp.net", true, "120363000000000001@g.us"},
      {"status@broadcast", "4917700000000@s.whatsapp.net", false, "4917700000000@s.whatsapp.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    const size_t before = FakeHost::Get().Records(LARK_MESSAGE_SYSTEM).size();
    const size_t texts = FakeHost::Get().Records(LARK_MESSAGE_TEXT).size();
    events::TooLargeMessage e;
    e.Info.Chat = J(c.chat);
    e.Info.Sender = J(c.sender);
    e.Info.IsGroup = c.is_group;
    e.Info.ID = "BIG";
    e.Size = 5242880;
    Dispatch(h, e);
    auto lines = FakeHost::Get().Records(LARK_MESSAGE_SYSTEM);
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().remoteJid, c.shown_in);
    EXPECT_EQ(lines.back().isGroup, c.is_group);
    EXPECT_EQ(lines.back().text, "A message of 5242880 bytes arrived that is too large to show.");
    EXPECT_EQ(FakeHost::Get().Records(LARK_MESSAGE_TEXT).size(), texts);
  }
}

TEST_F(HandlerTest, PushNameBecomesANameRecord) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  events::PushName e;
  e.JID = J("4917700000000@s.whatsapp.net");
  e.NewPushName = "Bob";
  Dispatch(h, e);
  auto names = FakeHost::Get().Records(LARK_MESSAGE_NAME);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].remoteJid, "4917700000000@s.whatsapp.net");
  EXPECT_EQ(names[0].name, "Bob");
}

TEST_F(HandlerTest, LoggedEvents) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  FakeHost::Get().Reset();
  FakeHost::Get().AddAccount(FakeAccount(0));
  events::Receipt delivered;
  delivered.Chat = J("4917700000000@s.whatsapp.net");
  delivered.Sender = delivered.Chat;
  delivered.MessageIDs = {"M1", "M2"};
  Dispatch(h, delivered);
  events::Receipt read = delivered;
  read.Type = "read";
  Dispatch(h, read);
  events::Receipt played = delivered;
  played.Type = "played";
  Dispatch(h, played);
  Dispatch(h, events::KeepAliveTimeout{});
  Dispatch(h, events::RotateADVSecret{"old-secret", "new-secret"});
  Dispatch(h, events::OfflineSyncCompleted{3});
  auto lines = FakeHost::Get().LogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("[Handler] M1 was delivered to 4917700000000@s.whatsapp.net at ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[Handler] [M1 M2] was read by 4917700000000@s.whatsapp.net at ")) << lines[1];
  EXPECT_EQ(lines[2], "[Handler] KeepAlive timed out. Reconnecting in background...\n");
  EXPECT_TRUE(lines[3].starts_with("[Handler] Event type not handled: ")) << lines[3];
  EXPECT_EQ(lines[3].find("secret"), std::string::npos) << lines[3];
  EXPECT_TRUE(FakeHost::Get().Records(LARK_MESSAGE_ERROR).empty());
}

TEST_F(HandlerTest, LogoutOfAnUnlinkedDeviceFails) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  FakeHost::Get().Reset();
  lark_session_logout(FakeAccount(0));
  ASSERT_TRUE(FakeHost::Get().WaitForRecords(LARK_MESSAGE_ERROR, 1));
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "Logout failed: the store doesn't contain a device JID");
  EXPECT_EQ(errors[0].subtype, 1);
}

// Without the own push name no presence can be sent at all: that one ends the connection.
TEST_F(HandlerTest, PresenceWithoutPushNameIsFatal) {
  ASSERT_TRUE(Login(FakeAccount(0)));
  FakeHost::Get().Reset();
  lark_session_send_presence(FakeAccount(0), "available");
  ASSERT_TRUE(FakeHost::Get().WaitForRecords(LARK_MESSAGE_ERROR, 1));
  EXPECT_EQ(Errors()[0].text, "Failed to send presence: can't send presence without PushName set");
  EXPECT_EQ(Errors()[0].subtype, 1);
}

// Presence requests run on the handler's worker in the order the host made them. One that finds no connection is
// only logged: the connection's own events tell the host, which sends the presence again after the reconnect.
TEST_F(HandlerTest, PresenceRequestsRunInOrderAndALostConnectionIsNotFatal) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  h->client->Store->SetPushName("Tester");  // presence needs the own name
  FakeHost::Get().Reset();
  lark_session_send_presence(FakeAccount(0), "available");
  lark_session_subscribe_presence(FakeAccount(0), "@s.whatsapp.net");
  lark_session_send_presence(FakeAccount(0), "away");
  // The last request's error arrives once the ones before it have run.
  ASSERT_TRUE(FakeHost::Get().WaitForRecords(LARK_MESSAGE_ERROR, 1));
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "Unknown presence away (this is a bug).");
  const auto lines = FakeHost::Get().LogLines();
  auto at = [&](std::string_view prefix) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with(prefix)) return static_cast<int>(i);
    }
    return -1;
  };
  const int presence = at("[Handler] Failed to send presence: websocket not connected");
  const int subscribe = at("[Handler] @s.whatsapp.net is not a valid JID: ");
  ASSERT_GE(presence, 0);
  ASSERT_GE(subscribe, 0);
  EXPECT_LT(presence, subscribe);
}

TEST_F(HandlerTest, PruneWithoutDatabase) {
  Handler h(FakeAccount(2), kUser, dir_.path().string(), NewNoopLogger());
  prune_devices(h, J("4915112345678:1@s.whatsapp.net"));
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Errors()[0].text, "prune_devices called without a database connection");
}

TEST_F(HandlerTest, ClosedHandlerIgnoresEvents) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  lark_session_close(FakeAccount(0), nullptr, nullptr);
  FakeHost::Get().Reset();
  eventHandler(*h, events::LoggedOut{});
  EXPECT_TRUE(FakeHost::Get().Records().empty());
}

TEST_F(HandlerTest, CloseWhileTasksRunLeavesNoThread) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  FakeHost::Get().SetSetting(FakeAccount(0), "ignore-newsletters", true);
  Dispatch(h, events::Connected{});  // starts the picture downloader
  for (int i = 0; i < 20; ++i) {
    lark_session_request_profile_picture(FakeAccount(0), "4917700000000@s.whatsapp.net", "", "");
  }
  // The queue full of requests does not keep close from stopping the downloader.
  for (int i = 0; i < 1100; ++i) h->pictureRequests.TrySend(ProfilePictureRequest{J("1@s.whatsapp.net"), "", ""});
  std::weak_ptr<Handler> weak = h;
  h.reset();
  lark_session_close(FakeAccount(0), nullptr, nullptr);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(Threads(), threads_before_);
}

TEST_F(HandlerTest, CacheSurvivesCloseAndLogin) {
  FakeHost::Get().AddAccount(FakeAccount(0));
  FakeHost::Get().SetSetting(FakeAccount(0), "message-cache-size", 5);
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  WAWebProtobufsE2E::Message content;
  content.set_conversation("remember me");
  h->cachedMessages.Add(content, "M1", LocalTime(types::Timestamp{}), J("1@s.whatsapp.net"), J("1@s.whatsapp.net"), {},
                        5);
  h.reset();
  lark_session_close(FakeAccount(0), nullptr, nullptr);
  auto again = Login(FakeAccount(0));
  ASSERT_TRUE(again);
  auto entry = again->cachedMessages.FindByID("M1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Message.conversation(), "remember me");
}

TEST_F(HandlerTest, EntryPointsWithoutHandler) {
  PurpleAccount* a = FakeAccount(3);
  FakeHost::Get().AddAccount(a);
  EXPECT_EQ(lark_session_send_message(a, "1", "hi", 0), -107);
  char* text = lark_session_send_file(a, "1", "/tmp/x");
  EXPECT_STREQ(text, "Not connected.");
  std::free(text);
  text = lark_session_download_attachment(a, "/tmp/x", 1, nullptr, nullptr, nullptr);
  EXPECT_STREQ(text, "Not connected.");
  std::free(text);
  EXPECT_EQ(lark_session_get_display_name(a, "1"), nullptr);
  EXPECT_EQ(lark_session_query_group_participants(a, "1@g.us"), nullptr);
  lark_session_send_presence(a, "available");
  lark_session_query_groups(a);
  lark_session_get_contacts(a, 1);
  lark_session_logout(a);
  lark_session_send_typing(a, "1", 1);
  lark_session_close(a, nullptr, nullptr);
  std::vector<std::pair<std::string, int>> got;
  for (auto& r : Errors()) got.emplace_back(*r.text, r.subtype);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                     {"Could not get contact from store for display name: Not connected.", 0},
                     {"Cannot get group information: Not connected.", 0},
                     {"Cannot set presence: Not connected.", 0},
                     {"Cannot get list of groups: Not connected.", 0},
                     {"Cannot get contacts: Not connected.", 0},
                 }));
}

// The contact task runs on the handler's worker. A device that is not linked yet cannot read its contacts: both
// failures are logged, and no final record completes the connection.
TEST_F(HandlerTest, ContactListOfAStoreThatCannotBeReadSendsNoFinalRecord) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  FakeHost::Get().Reset();
  lark_session_get_contacts(FakeAccount(0), 1);
  auto logged = [](const std::vector<Record>& records, std::string_view prefix) {
    for (const auto& r : records) {
      if (r.msgtype == LARK_MESSAGE_LOG && r.text && r.text->starts_with(prefix)) return true;
    }
    return false;
  };
  ASSERT_TRUE(FakeHost::Get().WaitUntil([&](const std::vector<Record>& records) {
    return logged(records, "[Handler] Could not get contacts from store: ");
  }));
  EXPECT_TRUE(logged(FakeHost::Get().Records(), "[Handler] Could not fetch app state from server: "));
  EXPECT_TRUE(FakeHost::Get().Records(LARK_MESSAGE_NAME).empty());
}

TEST_F(HandlerTest, ProfilePictureRequestWithBadAddress) {
  auto h = Login(FakeAccount(0));
  ASSERT_TRUE(h);
  lark_session_request_profile_picture(FakeAccount(0), "@s.whatsapp.net", "", "");
  ASSERT_FALSE(Errors().empty());
  EXPECT_EQ(Errors().back().text, "invalid JID @s.whatsapp.net: no user specified");
  EXPECT_EQ(Errors().back().subtype, 1);
}

TEST(LocalUrlTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b c", "file:///a/b%20c"},
      {"C:\\Users\\me\\x.jpg", "file:///C:/Users/me/x.jpg"},
      {"/tmp/ä#?.png", "file:///tmp/%C3%A4%23%3F.png"},
      {"/tmp/a+b,c;d=e@f", "file:///tmp/a+b,c;d=e@f"},
  };
  for (const auto& [path, url] : cases) {
    EXPECT_EQ(url_from_local_path(path), url) << path;
    char* c = lark_session_url_from_local_path(path);
    EXPECT_STREQ(c, url);
    std::free(c);
  }
}

}  // namespace
}  // namespace kestrel::session
