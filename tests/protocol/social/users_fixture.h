// The protocol client with the user modules installed, over loopback to the
// simulated service with its user directory.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "protocol/social/users_adapter.h"
#include "tests/service/node/client_harness.h"
#include "tests/service/users/users_service.h"

namespace kestrel::social {

using e2e::TimePoint;

inline const types::JID kAlice = *types::ParseJID("15550001111@s.whatsapp.net");
inline const types::JID kAliceLID = *types::ParseJID("200000000000001@lid");
inline const types::JID kBob = *types::ParseJID("15550002222@s.whatsapp.net");

class UsersFixture : public ::testing::Test {
 protected:
  explicit UsersFixture(bool connect = true) : harness_(sim::HarnessOptions{.paired = true, .connect = false}) {
    module_ = InstallUsers(*harness_.client);
    service_ = std::make_unique<sim::UsersService>(*harness_.router, "http://127.0.0.1:9/media");
    service_->AddUser({"15550001111", "200000000000001", {0, 3, 99}, {99}, "at the gym", "pic-1"});
    service_->AddUser({"15550002222", "", {0}, {}, "", "pic-2"});
    if (connect) Connect();
  }
  void Connect() {
    ASSERT_TRUE(harness_.client->Connect());
    ASSERT_TRUE(harness_.events.WaitFor<events::Connected>());
  }
  ~UsersFixture() override {
    EXPECT_TRUE(service_->Violations().empty()) << service_->Violations().front();
    // The client goes before the service whose answers it may still be waiting for.
    harness_.client.reset();
  }

  Users& users() { return module_->users; }
  const std::shared_ptr<store::Device>& device() { return harness_.device; }

  sim::ClientHarness harness_;
  std::shared_ptr<UsersModule> module_;
  std::unique_ptr<sim::UsersService> service_;
};

}  // namespace kestrel::social
