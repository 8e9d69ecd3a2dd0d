// Login and close, the proxy rule, errors, credentials and connection completion.
#include <gmock/gmock.h>

#include "host_layer_test.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;

class HostLoginTest : public HostLayerTest {
 protected:
  static void SetProxy(PurpleAccount* account, PurpleProxyType type, const char* user, const char* password) {
    PurpleProxyInfo* info = purple_proxy_info_new();
    purple_proxy_info_set_type(info, type);
    purple_proxy_info_set_host(info, "127.0.0.1");
    purple_proxy_info_set_port(info, 1080);
    purple_proxy_info_set_username(info, user);
    purple_proxy_info_set_password(info, password);
    purple_account_set_proxy_info(account, info);  // the account owns it
  }
};

TEST_F(HostLoginTest, HandsTheAccountToTheSession) {
  PurpleAccount* account = Login();
  SessionCall login = Recorder().Calls("login").at(0);
  EXPECT_EQ(login.account, account);
  EXPECT_THAT(login.texts[0], Optional(std::string(purple_user_dir())));
  EXPECT_THAT(login.texts[1], Optional(std::string(kUser)));
  EXPECT_EQ(login.texts[2], std::nullopt);  // neither credentials nor password yet
  EXPECT_EQ(login.texts[3], std::nullopt);  // no proxy
  PurpleConnection* gc = purple_account_get_connection(account);
  ASSERT_NE(gc, nullptr);
  EXPECT_TRUE(gc->flags & PURPLE_CONNECTION_NO_BGCOLOR);
  EXPECT_TRUE(gc->flags & PURPLE_CONNECTION_NO_FONTSIZE);
  EXPECT_EQ(purple_connection_get_state(gc), PURPLE_CONNECTING);
  EXPECT_TRUE(host_->HasDebugLine("No proxy is set in the host."));
}

TEST_F(HostLoginTest, StoredCredentialsWinOverThePassword) {
  PurpleAccount* account =
      host_->CreateAccount(kUser, {{"credentials", std::string("491701234567:3@s.whatsapp.net|1f")}});
  purple_account_set_password(account, "491701234567:9@s.whatsapp.net|2a");
  host_->Connect(account);
  ASSERT_TRUE(host_->PumpUntil([&] { return !Recorder().Calls("login").empty(); }));
  EXPECT_THAT(Recorder().Calls("login")[0].texts[2], Optional(std::string("491701234567:3@s.whatsapp.net|1f")));
}

TEST_F(HostLoginTest, PasswordServesWhenNoCredentialsAreStored) {
  PurpleAccount* account = host_->CreateAccount(kUser);
  purple_account_set_password(account, "491701234567:9@s.whatsapp.net|2a");
  host_->Connect(account);
  ASSERT_TRUE(host_->PumpUntil([&] { return !Recorder().Calls("login").empty(); }));
  EXPECT_THAT(Recorder().Calls("login")[0].texts[2], Optional(std::string("491701234567:9@s.whatsapp.net|2a")));
}

struct ProxyCase {
  const char* name;
  const char* user;
  const char* password;
  const char* address;
  const char* logged;
};

class HostSocks5ProxyTest : public HostLoginTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(HostSocks5ProxyTest, GivesTheSessionTheSocks5Address) {
  const ProxyCase& c = GetParam();
  PurpleAccount* account = host_->CreateAccount(kUser);
  SetProxy(account, PURPLE_PROXY_SOCKS5, c.user, c.password);
  host_->Connect(account);
  ASSERT_TRUE(host_->PumpUntil([&] { return !Recorder().Calls("login").empty(); }));
  EXPECT_THAT(Recorder().Calls("login")[0].texts[3], Optional(std::string(c.address)));
  EXPECT_TRUE(host_->HasDebugLine(std::string("Using proxy address ") + c.logged + ".\n"));
  if (c.password != nullptr && *c.password != '\0') {
    for (const DebugLine& line : host_->DebugLines()) EXPECT_THAT(line.text, ::testing::Not(HasSubstr(c.password)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostSocks5ProxyTest,
    ::testing::Values(ProxyCase{"UserAndPassword", "alice", "s3cret", "socks5://alice:s3cret@127.0.0.1:1080",
                                "socks5://alice@127.0.0.1:1080"},
                      ProxyCase{"ReservedCharactersEscaped", "al:ce", "p@ss/w:rd",
                                "socks5://al%3Ace:p%40ss%2Fw%3Ard@127.0.0.1:1080", "socks5://al%3Ace@127.0.0.1:1080"},
                      ProxyCase{"UserOnly", "alice", "", "socks5://alice@127.0.0.1:1080",
                                "socks5://alice@127.0.0.1:1080"},
                      ProxyCase{"Anonymous", nullptr, "ignored", "socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostLoginTest, AccountUsingTheGlobalProxyGetsItsAddress) {
  PurpleAccount* account = host_->CreateAccount(kUser);
  SetProxy(account, PURPLE_PROXY_USE_GLOBAL, nullptr, nullptr);
  PurpleProxyInfo* global = purple_global_proxy_get_info();
  const PurpleProxyType saved_type = purple_proxy_info_get_type(global);
  const int saved_port = purple_proxy_info_get_port(global);
  const char* host = purple_proxy_info_get_host(global);
  const std::optional<std::string> saved_host = host != nullptr ? std::optional<std::string>(host) : std::nullopt;
  purple_proxy_info_set_type(global, PURPLE_PROXY_SOCKS5);
  purple_proxy_info_set_host(global, "10.0.0.7");
  purple_proxy_info_set_port(global, 9050);
  host_->Connect(account);
  ASSERT_TRUE(host_->PumpUntil([&] { return !Recorder().Calls("login").empty(); }));
  EXPECT_THAT(Recorder().Calls("login")[0].texts[3], Optional(std::string("socks5://10.0.0.7:9050")));
  purple_proxy_info_set_host(global, saved_host ? saved_host->c_str() : nullptr);
  purple_proxy_info_set_type(global, saved_type);
  purple_proxy_info_set_port(global, saved_port);
}

TEST_F(HostLoginTest, ExplicitlyNoProxyGivesNoAddress) {
  PurpleAccount* account = host_->CreateAccount(kUser);
  SetProxy(account, PURPLE_PROXY_NONE, "alice", "s3cret");
  host_->Connect(account);
  ASSERT_TRUE(host_->PumpUntil([&] { return !Recorder().Calls("login").empty(); }));
  EXPECT_EQ(Recorder().Calls("login")[0].texts[3], std::nullopt);
  EXPECT_TRUE(host_->HasDebugLine("No proxy is set in the host."));
}

class HostUnsupportedProxyTest : public HostLoginTest, public ::testing::WithParamInterface<PurpleProxyType> {};

TEST_P(HostUnsupportedProxyTest, EndsTheConnectionBeforeTheSessionStarts) {
  PurpleAccount* account = host_->CreateAccount(kUser);
  SetProxy(account, GetParam(), "alice", "s3cret");
  host_->Connect(account);
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->disconnects.empty(); }));
  EXPECT_EQ(host_->disconnects[0].reason, PURPLE_CONNECTION_ERROR_OTHER_ERROR);
  EXPECT_EQ(host_->disconnects[0].text, "socks5 is the only supported proxy scheme.");
  EXPECT_TRUE(purple_connection_error_is_fatal(host_->disconnects[0].reason));
  EXPECT_TRUE(Recorder().Calls("login").empty());
}

// Tor is SOCKS5 underneath, but the host names it a type of its own, and only SOCKS5 is taken.
INSTANTIATE_TEST_SUITE_P(Types, HostUnsupportedProxyTest,
                         ::testing::Values(PURPLE_PROXY_HTTP, PURPLE_PROXY_SOCKS4, PURPLE_PROXY_TOR),
                         [](const auto& info) {
                           switch (info.param) {
                             case PURPLE_PROXY_HTTP:
                               return std::string("Http");
                             case PURPLE_PROXY_SOCKS4:
                               return std::string("Socks4");
                             default:
                               return std::string("Tor");
                           }
                         });

TEST_F(HostLoginTest, CloseTellsTheSession) {
  PurpleAccount* account = Login();
  purple_account_disconnect(account);
  ASSERT_EQ(Recorder().Calls("close").size(), 1u);
  SessionCall close = Recorder().Calls("close")[0];
  EXPECT_EQ(close.account, account);
  EXPECT_THAT(close.texts[0], Optional(std::string(purple_user_dir())));
  EXPECT_THAT(close.texts[1], Optional(std::string(kUser)));
}

struct ErrorCase {
  const char* name;
  int8_t subtype;
  PurpleConnectionError reason;
  bool fatal;
};

class HostErrorRecordTest : public HostLoginTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(HostErrorRecordTest, EndsTheConnectionAndClosesTheLinkingDialog) {
  const ErrorCase& c = GetParam();
  PurpleAccount* account = Login();
  Send(Record(account, LARK_MESSAGE_LOGIN).Pairing("ABCD-EFGH", "2@qr", "█▀").Blob({0x89, 'P', 'N', 'G'}));
  ASSERT_TRUE(host_->PumpUntil([&] { return host_->requests.size() == 1; }));
  Send(Record(account, LARK_MESSAGE_ERROR).Subtype(c.subtype).Text("stream ended"));
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->disconnects.empty(); }));
  EXPECT_EQ(host_->disconnects[0].reason, c.reason);
  EXPECT_EQ(host_->disconnects[0].text, "stream ended");
  EXPECT_EQ(purple_connection_error_is_fatal(host_->disconnects[0].reason) != FALSE, c.fatal);
  EXPECT_TRUE(host_->requests[0]->closed);
  EXPECT_TRUE(host_->PumpUntil([&] { return purple_account_is_disconnected(account); }));
  EXPECT_EQ(Recorder().Calls("close").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostErrorRecordTest,
                         ::testing::Values(ErrorCase{"Fatal", 1, PURPLE_CONNECTION_ERROR_OTHER_ERROR, true},
                                           ErrorCase{"Network", 0, PURPLE_CONNECTION_ERROR_NETWORK_ERROR, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostLoginTest, CredentialsAreStoredAndAnnounced) {
  PurpleAccount* account = Login();
  Send(Record(account, LARK_MESSAGE_CREDENTIALS).Text("491701234567:12@s.whatsapp.net|3ade68b1"));
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->password_signals.empty(); }));
  EXPECT_STREQ(purple_account_get_string(account, "credentials", nullptr), "491701234567:12@s.whatsapp.net|3ade68b1");
  EXPECT_STREQ(purple_account_get_password(account), "491701234567:12@s.whatsapp.net|3ade68b1");
  EXPECT_EQ(host_->password_signals[0].account, account);
  EXPECT_EQ(host_->password_signals[0].password, "491701234567:12@s.whatsapp.net|3ade68b1");
  EXPECT_TRUE(host_->HasDebugLine("recieved credentials (subtype 0)"));
  for (const DebugLine& line : host_->DebugLines()) EXPECT_THAT(line.text, ::testing::Not(HasSubstr("3ade68b1")));
}

TEST_F(HostLoginTest, ConnectedRequestsContactsWhoseLastRecordCompletesTheConnection) {
  PurpleAccount* account = Login();
  Send(Record(account, LARK_MESSAGE_LOGIN).Pairing("ABCD-EFGH", "2@qr", "█▀").Blob({0x89, 'P', 'N', 'G'}));
  Send(Record(account, LARK_MESSAGE_CONNECTED));
  ASSERT_TRUE(host_->PumpUntil([&] { return !Recorder().Calls("get_contacts").empty(); }));
  EXPECT_EQ(Recorder().Calls("get_contacts")[0].number, 0);
  EXPECT_TRUE(host_->requests.at(0)->closed);
  EXPECT_EQ(purple_connection_get_state(purple_account_get_connection(account)), PURPLE_CONNECTING);

  Send(Record(account, LARK_MESSAGE_NAME));  // the end of the contact list
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->connected.empty(); }));
  EXPECT_EQ(purple_connection_get_state(purple_account_get_connection(account)), PURPLE_CONNECTED);
  ASSERT_FALSE(Recorder().Calls("send_presence").empty());
  EXPECT_THAT(Recorder().Calls("send_presence")[0].texts[0], Optional(std::string("available")));
}

TEST_F(HostLoginTest, ConnectedCompletesAtOnceWithoutTheContactRequest) {
  PurpleAccount* account =
      host_->CreateAccount(kUser, {{"request-contacts-after-login", false}, {"get-icons", std::string("preview")}});
  PurpleGroup* group = purple_group_new("Whatsapp");
  purple_blist_add_group(group, nullptr);
  PurpleBuddy* buddy = purple_buddy_new(account, "491709876543@s.whatsapp.net", nullptr);
  purple_blist_add_buddy(buddy, nullptr, group, nullptr);
  purple_blist_node_set_string(PURPLE_BLIST_NODE(buddy), "picture_id", "1700000001");
  host_->Connect(account);
  ASSERT_TRUE(host_->PumpUntil([&] { return !Recorder().Calls("login").empty(); }));
  Send(Record(account, LARK_MESSAGE_CONNECTED));
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->connected.empty(); }));
  EXPECT_TRUE(Recorder().Calls("get_contacts").empty());
  // Buddies of unknown presence show as away, and every buddy's picture is asked for.
  PurplePresence* presence = purple_buddy_get_presence(buddy);
  EXPECT_TRUE(purple_presence_is_status_active(presence, "unavailable"));
  EXPECT_TRUE(purple_presence_is_status_active(presence, "mobile"));
  ASSERT_EQ(Recorder().Calls("request_profile_picture").size(), 1u);
  SessionCall picture = Recorder().Calls("request_profile_picture")[0];
  EXPECT_THAT(picture.texts[0], Optional(std::string("491709876543@s.whatsapp.net")));
  EXPECT_EQ(picture.texts[1], std::nullopt);
  EXPECT_THAT(picture.texts[2], Optional(std::string("1700000001")));
  // Own presence is available, so the buddy's presence is subscribed.
  EXPECT_EQ(Recorder().Calls("subscribe_presence").size(), 1u);
  purple_blist_remove_buddy(buddy);
  purple_blist_remove_group(group);
}

TEST_F(HostLoginTest, DisconnectedRecordEndsTheConnection) {
  PurpleAccount* account = Login();
  Send(Record(account, LARK_MESSAGE_LOGIN).Pairing("ABCD-EFGH", "2@qr", "█▀").Blob({0x89, 'P', 'N', 'G'}));
  Send(Record(account, LARK_MESSAGE_DISCONNECTED));
  ASSERT_TRUE(host_->PumpUntil([&] { return purple_account_get_connection(account) == nullptr; }));
  EXPECT_TRUE(purple_account_is_disconnected(account));
  EXPECT_EQ(Recorder().Calls("close").size(), 1u);
  EXPECT_TRUE(host_->requests.at(0)->closed);
  EXPECT_TRUE(host_->disconnects.empty());
}

TEST_F(HostLoginTest, ActionsReachTheSession) {
  PurpleAccount* account = Login();
  GList* actions = host_->plugin()->info->actions(host_->plugin(), purple_account_get_connection(account));
  for (GList* it = actions; it != nullptr; it = it->next) {
    auto* action = static_cast<PurplePluginAction*>(it->data);
    action->plugin = host_->plugin();
    action->context = purple_account_get_connection(account);
    action->callback(action);
    purple_plugin_action_free(action);
  }
  g_list_free(actions);
  ASSERT_EQ(Recorder().Calls("get_contacts").size(), 1u);
  EXPECT_EQ(Recorder().Calls("get_contacts")[0].number, 1);
  EXPECT_EQ(Recorder().Calls("logout").size(), 1u);
}

}  // namespace
}  // namespace kestrel::testing
