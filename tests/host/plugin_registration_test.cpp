// The real plugin in the headless host: what libpurple sees after loading it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "purple_host.h"

namespace kestrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class HostPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { host_ = &PurpleHost::Start(kPluginPath); }
  void TearDown() override { host_->Reset(); }
  PurpleHost* host_ = nullptr;
};

TEST_F(HostPluginTest, RegistersTheProtocol) {
  PurplePlugin* prpl = purple_find_prpl("prpl-vireo-kestrel");
  ASSERT_NE(prpl, nullptr);
  EXPECT_EQ(prpl, host_->plugin());
  EXPECT_TRUE(purple_plugin_is_loaded(prpl));
  EXPECT_STREQ(purple_plugin_get_name(prpl), "WhatsApp (kestrel)");
  EXPECT_STREQ(purple_plugin_get_summary(prpl), "");
  EXPECT_STREQ(purple_plugin_get_description(prpl), "");
  EXPECT_EQ(prpl->info->major_version, 2u);
  EXPECT_EQ(prpl->info->minor_version, 14u);
  PurplePluginProtocolInfo* info = host_->protocol();
  EXPECT_EQ(info->struct_size, sizeof(PurplePluginProtocolInfo));
  EXPECT_EQ(info->options, OPT_PROTO_NO_PASSWORD | OPT_PROTO_IM_IMAGE);
  EXPECT_EQ(info->user_splits, nullptr);
  EXPECT_EQ(info->icon_spec.format, nullptr);
  PurpleAccount* account = host_->CreateAccount("491701234567@s.whatsapp.net");
  EXPECT_STREQ(info->list_icon(account, nullptr), "whatsapp");
}

struct ExpectedOption {
  const char* key;
  PurplePrefType type;
  const char* label;
  std::variant<int, bool, std::string> fallback;  // list options: the first entry's value
};

TEST_F(HostPluginTest, OffersTheAccountOptionsInOrder) {
  char* device_name = g_strdup_printf("purple-kestrel on %s", g_get_host_name());
  const std::vector<ExpectedOption> expected = {
      {"database-address", PURPLE_PREF_STRING, "Database address",
       std::string("file:$purple_user_dir/kestrel.db?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)&_pragma="
                   "journal_mode(WAL)")},
      {"device-name", PURPLE_PREF_STRING, "Device name", std::string(device_name)},
      {"send-receipt", PURPLE_PREF_STRING_LIST, "Send receipts", std::string("immediately")},
      {"echo-sent-messages", PURPLE_PREF_STRING_LIST, "Echo sent messages", std::string("internal")},
      {"message-expiration", PURPLE_PREF_INT, "Message duration in days (0 to disable expiration)", 0},
      {"message-cache-size", PURPLE_PREF_INT, "Number of messages to cache", 0},
      {"qrcode-size", PURPLE_PREF_INT, "QR code size (pixels)", 256},
      {"attachment-path-template", PURPLE_PREF_STRING, "Attachment file path template", std::string("")},
      {"attachment-url-template", PURPLE_PREF_STRING, "Attachment base url", std::string("")},
      {"attachment-symlink", PURPLE_PREF_BOOLEAN, "Alias attachment directories with symlinks", true},
      {"embed-max-file-size", PURPLE_PREF_INT, "Maximum linked file-size (MB)", 0},
      {"trusted-url-regex", PURPLE_PREF_STRING, "Linked file trusted URL regex", std::string("")},
      {"get-icons", PURPLE_PREF_STRING_LIST, "Download user profile pictures", std::string("no")},
      {"handle-images", PURPLE_PREF_STRING_LIST, "How to handle images", std::string("both")},
      {"discard-old-messages", PURPLE_PREF_BOOLEAN, "Discard old messages", false},
      {"group-is-file-origin", PURPLE_PREF_BOOLEAN, "Treat group as the origin of files", true},
      {"fake-online", PURPLE_PREF_BOOLEAN, "Display offline contacts as away", true},
      {"fetch-contacts-after-linking", PURPLE_PREF_BOOLEAN, "Fetch contacts from main device once after linking", true},
      {"request-contacts-after-login", PURPLE_PREF_BOOLEAN, "Update contacts every time after login", true},
      {"update-buddy-on-message", PURPLE_PREF_BOOLEAN, "Update buddy name when receiving a message", true},
      {"autojoin-chats", PURPLE_PREF_BOOLEAN, "Automatically join all chats", false},
      {"ignore-status-broadcast", PURPLE_PREF_BOOLEAN, "Ignore status broadcasts", true},
      {"ignore-newsletters", PURPLE_PREF_BOOLEAN, "Ignore channel (newsletter) messages", true},
      {"bridge-compatibility", PURPLE_PREF_BOOLEAN, "Protocol bridge compatibility mode", false},
      {"display-message-id", PURPLE_PREF_BOOLEAN, "Display message ID", false},
  };
  g_free(device_name);

  GList* options = host_->protocol()->protocol_options;
  ASSERT_EQ(g_list_length(options), expected.size());
  size_t index = 0;
  for (GList* it = options; it != nullptr; it = it->next, ++index) {
    auto* option = static_cast<PurpleAccountOption*>(it->data);
    const ExpectedOption& want = expected[index];
    SCOPED_TRACE(want.key);
    EXPECT_STREQ(purple_account_option_get_setting(option), want.key);
    EXPECT_STREQ(purple_account_option_get_text(option), want.label);
    ASSERT_EQ(purple_account_option_get_type(option), want.type);
    switch (want.type) {
      case PURPLE_PREF_STRING:
        EXPECT_STREQ(purple_account_option_get_default_string(option), std::get<std::string>(want.fallback).c_str());
        break;
      case PURPLE_PREF_STRING_LIST:
        EXPECT_STREQ(purple_account_option_get_default_list_value(option),
                     std::get<std::string>(want.fallback).c_str());
        break;
      case PURPLE_PREF_INT:
        EXPECT_EQ(purple_account_option_get_default_int(option), std::get<int>(want.fallback));
        break;
      default:
        EXPECT_EQ(purple_account_option_get_default_bool(option) != FALSE, std::get<bool>(want.fallback));
        break;
    }
  }
}

std::vector<std::pair<std::string, std::string>> Choices(PurplePluginProtocolInfo* info, const char* key) {
  std::vector<std::pair<std::string, std::string>> out;
  for (GList* it = info->protocol_options; it != nullptr; it = it->next) {
    auto* option = static_cast<PurpleAccountOption*>(it->data);
    if (g_strcmp0(purple_account_option_get_setting(option), key) != 0) continue;
    for (GList* entry = purple_account_option_get_list(option); entry != nullptr; entry = entry->next) {
      auto* pair = static_cast<PurpleKeyValuePair*>(entry->data);
      out.emplace_back(pair->key, static_cast<const char*>(pair->value));
    }
  }
  return out;
}

TEST_F(HostPluginTest, ListOptionsOfferTheirChoicesInOrder) {
  PurplePluginProtocolInfo* info = host_->protocol();
  EXPECT_THAT(Choices(info, "send-receipt"),
              ElementsAre(Pair("Immediately", "immediately"), Pair("When interacting with conversation", "on-interact"),
                          Pair("When sending a reply", "on-answer"), Pair("Never", "never")));
  EXPECT_THAT(Choices(info, "echo-sent-messages"),
              ElementsAre(Pair("Internal", "internal"), Pair("On success", "on-success"),
                          Pair("Immediately", "immediately"), Pair("Never", "never")));
  EXPECT_THAT(Choices(info, "get-icons"),
              ElementsAre(Pair("no", "no"), Pair("preview", "preview"), Pair("original", "original")));
  EXPECT_THAT(Choices(info, "handle-images"), ElementsAre(Pair("download to user-defined location and show", "both"),
                                                          Pair("download to temporary location and show", "inline"),
                                                          Pair("download to user-defined location only", "xfer")));
}

TEST_F(HostPluginTest, StatusTypesComeInOrder) {
  PurpleAccount* account = host_->CreateAccount("491701234567@s.whatsapp.net");
  struct Want {
    PurpleStatusPrimitive primitive;
    const char* id;
    bool saveable, user_settable, independent;
  };
  const Want want[] = {
      {PURPLE_STATUS_MOBILE, "mobile", false, false, true},
      {PURPLE_STATUS_AWAY, "unavailable", true, true, false},
      {PURPLE_STATUS_AVAILABLE, "available", true, true, false},
      {PURPLE_STATUS_OFFLINE, "offline", true, true, false},
  };
  GList* types = purple_account_get_status_types(account);
  ASSERT_EQ(g_list_length(types), 4u);
  size_t index = 0;
  for (GList* it = types; it != nullptr; it = it->next, ++index) {
    auto* type = static_cast<PurpleStatusType*>(it->data);
    SCOPED_TRACE(want[index].id);
    EXPECT_EQ(purple_status_type_get_primitive(type), want[index].primitive);
    EXPECT_STREQ(purple_status_type_get_id(type), want[index].id);
    EXPECT_EQ(purple_status_type_is_saveable(type) != FALSE, want[index].saveable);
    EXPECT_EQ(purple_status_type_is_user_settable(type) != FALSE, want[index].user_settable);
    EXPECT_EQ(purple_status_type_is_independent(type) != FALSE, want[index].independent);
  }
}

TEST_F(HostPluginTest, OffersTwoActions) {
  GList* actions = host_->plugin()->info->actions(host_->plugin(), nullptr);
  std::vector<std::string> labels;
  for (GList* it = actions; it != nullptr; it = it->next) {
    auto* action = static_cast<PurplePluginAction*>(it->data);
    labels.emplace_back(action->label);
    purple_plugin_action_free(action);
  }
  g_list_free(actions);
  EXPECT_THAT(labels, ElementsAre("Flush Contacts", "Logout"));
}

TEST_F(HostPluginTest, FreshAccountKnowsNoDefaults) {
  // libpurple knows nothing of option defaults: every reading site's fallback decides.
  PurpleAccount* account = host_->CreateAccount("491701234567@s.whatsapp.net");
  EXPECT_STREQ(purple_account_get_string(account, "echo-sent-messages", "on-success"), "on-success");
  EXPECT_STREQ(purple_account_get_string(account, "send-receipt", "on-answer"), "on-answer");
  EXPECT_FALSE(purple_account_get_bool(account, "ignore-status-broadcast", FALSE));
}

// Through the real module's login and close without starting a session (and so without any network).
TEST_F(HostPluginTest, LoginWithAnHttpProxyEndsBeforeTheSessionStarts) {
  PurpleAccount* account = host_->CreateAccount("491701234567@s.whatsapp.net");
  PurpleProxyInfo* info = purple_proxy_info_new();
  purple_proxy_info_set_type(info, PURPLE_PROXY_HTTP);
  purple_proxy_info_set_host(info, "127.0.0.1");
  purple_proxy_info_set_port(info, 3128);
  purple_account_set_proxy_info(account, info);
  host_->Connect(account);
  ASSERT_TRUE(host_->PumpUntil([&] { return !host_->disconnects.empty(); }));
  EXPECT_EQ(host_->disconnects[0].account, account);
  EXPECT_EQ(host_->disconnects[0].reason, PURPLE_CONNECTION_ERROR_OTHER_ERROR);
  EXPECT_EQ(host_->disconnects[0].text, "socks5 is the only supported proxy scheme.");
  EXPECT_TRUE(host_->PumpUntil([&] { return purple_account_is_disconnected(account); }));
}

}  // namespace
}  // namespace kestrel::testing
