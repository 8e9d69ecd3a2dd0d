// A host that dies between decrypting a message and showing it: the host runs in a process of its own
// (crash_host.cpp), whose main loop stands still between commands, and is killed with SIGKILL while the message waits
// in its record bridge. The message must show exactly once, after the restart or within the same run.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>

#include "sim_host_test.h"

namespace kestrel::testing {
namespace {

constexpr char kAlice[] = "15550002222@s.whatsapp.net";
constexpr char kCrashHostPath[] = KESTREL_CRASH_HOST;

class CrashTest : public SimHostTest {
 protected:
  void SetUp() override {
    SimHostTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Sim("contacts")) << sim_error_;
    auto registration_id = Sim("seed " + database_file() + " " + kLinkedDevice + " Sim User");
    ASSERT_TRUE(registration_id) << sim_error_;
    credentials_ = std::string(kLinkedDevice) + "|" + *registration_id;
  }

  void TearDown() override {
    if (host_process_) host_process_->Kill();
    host_process_.reset();
    SimHostTest::TearDown();
  }

  // A new host process, logged in with the linked device.
  void StartHost() {
    if (host_process_) host_process_->Kill();
    host_process_ = std::make_unique<SimProcess>([this](const std::function<bool()>& c, std::chrono::milliseconds l) {
      return PumpUntil(c, l);
    });
    ASSERT_TRUE(host_process_->Start(kCrashHostPath)) << host_process_->error();
    ASSERT_EQ(Host("connect " + std::string(kUser) + " " + database_file() + " " + credentials_), "");
  }

  std::string Host(const std::string& command) {
    return host_process_->Command(command).value_or("error " + host_process_->error());
  }

  // The decrypted-event buffer's entries: "ALL WITH_PLAINTEXT".
  std::string Buffered() { return Sim("buffered " + database_file()).value_or(sim_error_); }

  bool WaitForBuffered(const std::string& want) {
    return PumpUntil([&] { return Buffered() == want; }, std::chrono::seconds(15));
  }

  // Every stanza the service pushed has been settled by the client.
  bool WaitForSettled() {
    return PumpUntil([&] { return Sim("pending").value_or(sim_error_) == "0"; }, std::chrono::seconds(15));
  }

  // How many message stanzas the service has pushed to the client.
  size_t Pushed() {
    const std::string pushed = Sim("pushed message").value_or("");
    return pushed.empty() ? 0 : static_cast<size_t>(std::count(pushed.begin(), pushed.end(), ';')) + 1;
  }

  std::string credentials_;
  std::unique_ptr<SimProcess> host_process_;
};

TEST_F(CrashTest, AMessageDecryptedButNotShownWhenTheHostDiesShowsOnceAfterTheRestart) {
  StartHost();
  Phone("write alice Shown after the crash");
  // Decrypted and stored with its plaintext; the host's main loop never got to it.
  ASSERT_TRUE(WaitForBuffered("1 1")) << Buffered();
  EXPECT_EQ(Sim("pending"), "1");  // the service still waits for the receipt
  host_process_->Kill();

  StartHost();
  const bool shown = Host(std::string("wait-write ") + kAlice + " 15000 Shown after the crash") == "1";
  EXPECT_TRUE(shown) << Sim("pending").value_or("") << " pending; pushed " << Pushed();
  if (!shown) Host("dump");
  EXPECT_TRUE(WaitForSettled());
  EXPECT_EQ(Host(std::string("count ") + kAlice + " Shown after the crash"), "1");
  // Shown, so nothing of it waits in the database any more.
  EXPECT_TRUE(WaitForBuffered("1 0")) << Buffered();
}

TEST_F(CrashTest, ARedeliveryWhileTheMessageWaitsToBeShownIsNotShownTwice) {
  StartHost();
  Phone("write alice Only once");
  ASSERT_TRUE(WaitForBuffered("1 1")) << Buffered();
  // The connection drops and the client logs in again: the service pushes the unreceipted stanza once more.
  // (A restart the service asks for: the client reconnects by itself, and the host is not told.)
  ASSERT_TRUE(Sim("stream-error 515")) << sim_error_;
  ASSERT_TRUE(PumpUntil([&] { return Pushed() == 2; })) << Pushed();
  // The client has the second copy now or in a moment; shown once either way.
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(Host(std::string("wait-write ") + kAlice + " 15000 Only once"), "1");
  EXPECT_TRUE(WaitForSettled());
  EXPECT_EQ(Host(std::string("count ") + kAlice + " Only once"), "1");
}

}  // namespace
}  // namespace kestrel::testing
