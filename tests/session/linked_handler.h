// A handler logged in with a device as linking leaves it, against a service address that refuses at once, so that
// tests drive it directly without a network.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/format.h"
#include "fake_host.h"
#include "session/handler_registry.h"
#include "session/lark_session.h"
#include "session/login_store.h"
#include "temp_dir.h"

namespace kestrel::session::testing {

inline constexpr char kLinkedUser[] = "4915112345678@s.whatsapp.net";
inline constexpr char kLinkedDevice[] = "4915112345678:7@s.whatsapp.net";

class LinkedHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeHost::Get().Reset();
    ::setenv("KESTREL_TEST_WS_URL", "ws://127.0.0.1:1/ws/chat", 1);
    FakeHost::Get().AddAccount(FakeAccount(0));
    FakeHost::Get().SetSetting(FakeAccount(0), "message-cache-size", 100);
    const std::string credentials = SeedLinkedDevice();
    ASSERT_FALSE(credentials.empty());
    lark_session_login(FakeAccount(0), dir_.path().c_str(), kLinkedUser, credentials.c_str(), "");
    h_ = HandlerRegistry::Get().Find(FakeAccount(0));
    ASSERT_TRUE(h_);
    // The connect attempt fails at once; its error comes first.
    ASSERT_TRUE(FakeHost::Get().WaitForRecords(LARK_MESSAGE_ERROR, 1));
  }
  void TearDown() override {
    h_.reset();
    lark_session_close(FakeAccount(0), dir_.path().c_str(), kLinkedUser);
    ::unsetenv("KESTREL_TEST_WS_URL");
  }

  // Whether a "log" record holds text.
  bool Logged(std::string_view text) const {
    for (const auto& line : FakeHost::Get().LogLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The stores can keep message secrets once the device has its address and account signature.
  std::string SeedLinkedDevice() {
    LoginStoreRequest r;
    r.address_setting = "file:$purple_user_dir/kestrel.db?_pragma=foreign_keys(1)";
    r.user_dir = dir_.path().string();
    r.username = kLinkedUser;
    auto store = open_login_store(r);
    if (!store) return {};
    auto& d = *store->device;
    d.ID = *types::ParseJID(kLinkedDevice);
    d.Account.set_details("details");
    d.Account.set_accountsignature(std::string(64, 'a'));
    d.Account.set_accountsignaturekey(std::string(32, 'k'));
    d.Account.set_devicesignature(std::string(64, 'd'));
    if (!d.Save(Context())) return {};
    const std::string credentials = Sprintf("%s|%x", d.ID->String(), d.RegistrationID);
    store->container->Close();
    return credentials;
  }

  TempDir dir_;
  HandlerPtr h_;
};

}  // namespace kestrel::session::testing
