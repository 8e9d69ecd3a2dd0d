// Fixture of the host-layer tests: the headless host with the test module, whose session side is the recorder.
#ifndef KESTREL_TESTS_HOST_HOST_LAYER_TEST_H
#define KESTREL_TESTS_HOST_HOST_LAYER_TEST_H

#include <gtest/gtest.h>

#include <string>

#include "case_names.h"
#include "purple_host.h"
#include "session_recorder.h"

namespace kestrel::testing {

inline constexpr char kUser[] = "491701234567@s.whatsapp.net";

class HostLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = &PurpleHost::Start(kHostTestPluginPath);
    host_->SetFieldRequests(true);
    Recorder().Clear();
  }
  void TearDown() override {
    host_->Reset();
    host_->SetFieldRequests(true);
    Recorder().Clear();
  }

  static SessionRecorder& Recorder() { return SessionRecorder::Instance(); }

  // Creates and connects an account and waits until the session was asked to log in.
  PurpleAccount* Login(const std::map<std::string, Setting>& settings = {}, const std::string& username = kUser) {
    PurpleAccount* account = host_->CreateAccount(username, settings);
    size_t before = Recorder().Calls("login").size();
    host_->Connect(account);
    EXPECT_TRUE(host_->PumpUntil([&] { return Recorder().Calls("login").size() > before; }));
    return account;
  }

  // With a password, which BitlBee asks for.
  PurpleAccount* LoginWithPassword(const std::map<std::string, Setting>& settings = {}) {
    PurpleAccount* account = host_->CreateAccount(kUser, settings);
    purple_account_set_password(account, "placeholder");
    const size_t before = Recorder().Calls("login").size();
    host_->Connect(account);
    EXPECT_TRUE(host_->PumpUntil([&] { return Recorder().Calls("login").size() > before; }));
    return account;
  }

  void Send(Record& record) { Recorder().Send(record.Take()); }
  void Send(Record&& record) { Recorder().Send(record.Take()); }

  // Waits until the debug log holds the line.
  bool PumpUntilLogged(const std::string& needle) {
    return host_->PumpUntil([&] { return host_->HasDebugLine(needle); });
  }

  PurpleHost* host_ = nullptr;
};

}  // namespace kestrel::testing

#endif
