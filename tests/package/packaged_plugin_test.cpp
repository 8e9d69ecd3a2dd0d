// The plugin of an unpacked package (KESTREL_PACKAGE_ROOT, set by check_package.sh) in the headless libpurple host:
// it registers the protocol with its options, and the icon it names is where Pidgin looks for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "purple_host.h"

namespace kestrel::testing {
namespace {

std::string PackageRoot() {
  const char* root = std::getenv("KESTREL_PACKAGE_ROOT");
  return root != nullptr ? root : "";
}

class PackagedPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(PackageRoot().empty()) << "KESTREL_PACKAGE_ROOT must name an unpacked package";
    static const std::string plugin_path = PackageRoot() + KESTREL_PACKAGE_PLUGINDIR "/libkestrel.so";
    host_ = &PurpleHost::Start(plugin_path.c_str());
  }
  void TearDown() override {
    if (host_ != nullptr) host_->Reset();
  }

  PurpleHost* host_ = nullptr;
};

TEST_F(PackagedPluginTest, RegistersTheProtocolWithItsOptions) {
  PurplePlugin* prpl = purple_find_prpl("prpl-vireo-kestrel");
  ASSERT_NE(prpl, nullptr);
  EXPECT_EQ(prpl, host_->plugin());
  EXPECT_STREQ(purple_plugin_get_name(prpl), "WhatsApp (kestrel)");
  EXPECT_STREQ(purple_plugin_get_version(prpl), KESTREL_PACKAGE_VERSION);

  std::vector<std::string> keys;
  for (GList* it = host_->protocol()->protocol_options; it != nullptr; it = it->next) {
    keys.emplace_back(purple_account_option_get_setting(static_cast<PurpleAccountOption*>(it->data)));
  }
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        "database-address", "device-name", "send-receipt", "echo-sent-messages", "message-expiration",
                        "message-cache-size", "qrcode-size", "attachment-path-template", "attachment-url-template",
                        "attachment-symlink", "embed-max-file-size", "trusted-url-regex", "get-icons", "handle-images",
                        "discard-old-messages", "group-is-file-origin", "fake-online", "fetch-contacts-after-linking",
                        "request-contacts-after-login", "update-buddy-on-message", "autojoin-chats",
                        "ignore-status-broadcast", "ignore-newsletters", "bridge-compatibility", "display-message-id"));
}

// Pidgin draws an account's protocol icon from DATADIR/pixmaps/pidgin/protocols/SIZE/NAME.png, NAME being what
// list_icon answers, and falls back to a generic icon when no such file exists.
TEST_F(PackagedPluginTest, ShipsTheIconItsProtocolNames) {
  PurpleAccount* account = host_->CreateAccount("491701234567@s.whatsapp.net");
  const std::string name = host_->protocol()->list_icon(account, nullptr);
  const std::filesystem::path icons = PackageRoot() + KESTREL_PACKAGE_DATADIR "/pixmaps/pidgin/protocols";
  for (const char* size : {"16", "22", "48"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(icons / size / (name + ".png"))) << size;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(icons / "scalable" / (name + ".svg")));
}

}  // namespace
}  // namespace kestrel::testing
