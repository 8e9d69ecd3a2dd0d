// One account of bench_postgres_accounts in a process of its own, as BitlBee runs one per IRC user: the headless
// libpurple host with the plugin, against a simulated service of its own (sim_driver.cpp), its device store on the
// PostgreSQL address given. It is a program of its own because the plugin registers the message schemas that the
// benchmark's store code holds too (sim_driver.cpp says more).
//
// Usage: bench_postgres_host ADDRESS INDEX. Prints "ready", then answers one line per command on standard input,
// running the host's main loop while it waits: "ok [VALUE]" or "error TEXT".
//   link        the account links a new device through its dialog and waits until it is connected
//   messages K  K times: Alice writes and the line shows; a line is typed to Alice and shows once the service took
//               it. Answers the nanoseconds of all of them, from the phone's write or the typing to the line shown
//   quit
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "purple_host.h"
#include "sim_process.h"

namespace kestrel::testing {
namespace {

constexpr char kSimProgram[] = KESTREL_BENCH_SIM;
constexpr char kAlice[] = "15550002222@s.whatsapp.net";
constexpr auto kLimit = std::chrono::seconds(60);
// Messages come as people write them: this long before each (the first shortened by the account's place).
constexpr auto kPause = std::chrono::milliseconds(200);
using Clock = std::chrono::steady_clock;

bool StdinReady() {
  pollfd fd{0, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

class HostAccount {
 public:
  HostAccount(std::string address, int index)
      : address_(std::move(address)),
        index_(index),
        host_(PurpleHost::Start(kPluginPath)),
        sim_([this](const std::function<bool()>& condition, std::chrono::milliseconds limit) {
          return host_.PumpUntil(condition, limit);
        }) {}

  std::string Start() {
    host_.SetFieldRequests(true);
    // Every account its own hidden user id, as the service would give it.
    setenv("KESTREL_SIM_LID_USER", std::to_string(100000000000100LL + index_).c_str(), 1);
    if (!sim_.Start(kSimProgram)) return "error " + sim_.error();
    // The phone syncs app state with the new device, as a phone does after linking (and brings the contacts).
    const std::string ca_file = std::string(purple_user_dir()) + "/sim-ca.pem";
    if (!sim_.Command("sync " + ca_file)) return "error " + sim_.error();
    setenv("KESTREL_TEST_CA_FILE", ca_file.c_str(), 1);
    return "ready";
  }

  std::string Run(const std::string& line) {
    if (line == "link") return Link();
    if (line.rfind("messages ", 0) == 0) return Messages(std::atoi(line.c_str() + 9));
    return "error unknown command";
  }

  void Stop() {
    host_.Reset();
    sim_.Stop();
  }

 private:
  // The simulated phone is always the same person's: the accounts are her devices, each its own.
  std::string User() const { return "15550001111@s.whatsapp.net"; }
  std::string Device() const { return "15550001111:" + std::to_string(index_ % 250 + 1) + "@s.whatsapp.net"; }

  std::string Link() {
    account_ = host_.CreateAccount(User(), {{"database-address", "postgres:" + address_}});
    host_.Connect(account_);
    std::string qr;
    host_.PumpUntil(
        [&] {
          for (const auto& request : host_.requests) {
            if (request->account == account_ && request->strings.count("qr_data") != 0) {
              qr = request->strings.at("qr_data");
              return true;
            }
          }
          return !host_.disconnects.empty();
        },
        kLimit);
    if (qr.empty()) return "error no linking dialog" + Disconnect();
    if (!sim_.Command("approve " + Device() + " " + qr)) return "error " + sim_.error();
    const bool connected =
        host_.PumpUntil([&] { return purple_account_is_connected(account_) || !host_.disconnects.empty(); }, kLimit);
    if (!connected || !purple_account_is_connected(account_)) return "error not connected" + Disconnect();
    return "ok";
  }

  std::string Disconnect() const {
    return host_.disconnects.empty() ? std::string() : ": " + host_.disconnects.back().text;
  }

  bool Shown(const std::string& text) const {
    for (const auto& w : host_.WritesTo(kAlice)) {
      if (w.message == text) return true;
    }
    return false;
  }

  std::string Messages(int count) {
    int64_t ns = 0;
    host_.PumpFor(kPause * (index_ % 10) / 10);
    for (int j = 0; j < count; j++, sent_++) {
      host_.PumpFor(kPause);
      const std::string in = "in-" + std::to_string(sent_);
      auto start = Clock::now();
      // The contacts write once the client's prekeys are on the service.
      std::string answer;
      while (Clock::now() - start < kLimit) {
        answer = sim_.Command("phone write alice " + in).value_or(sim_.error());
        if (answer.find("wrote") != std::string::npos) break;
        host_.PumpFor(std::chrono::milliseconds(20));
        start = Clock::now();
      }
      if (!host_.PumpUntil([&] { return Shown(in); }, kLimit)) return "error " + in + " did not show: " + answer;
      ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();

      const std::string out = "out-" + std::to_string(sent_);
      PurpleConversation* conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, kAlice, account_);
      if (conv == nullptr) conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, kAlice);
      start = Clock::now();
      purple_conv_im_send(PURPLE_CONV_IM(conv), out.c_str());
      // The session shows the typed line once the service took it.
      if (!host_.PumpUntil([&] { return Shown(out); }, kLimit)) return "error " + out + " was not sent";
      ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    }
    return "ok " + std::to_string(ns);
  }

  std::string address_;
  int index_;
  PurpleHost& host_;
  SimProcess sim_;
  PurpleAccount* account_ = nullptr;
  int sent_ = 0;
};

int Main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ADDRESS INDEX\n", argv[0]);
    return 2;
  }
  HostAccount account(argv[1], std::atoi(argv[2]));
  const std::string ready = account.Start();
  std::cout << ready << std::endl;
  if (ready != "ready") return 1;
  std::string line;
  while (true) {
    // The plugin keeps working while the account waits for its next command.
    while (!StdinReady()) PurpleHost::Start(kPluginPath).PumpFor(std::chrono::milliseconds(10));
    if (!std::getline(std::cin, line) || line == "quit") break;
    std::cout << account.Run(line) << std::endl;
  }
  account.Stop();
  std::cout << "ok" << std::endl;
  return 0;
}

}  // namespace
}  // namespace kestrel::testing

int main(int argc, char** argv) { return kestrel::testing::Main(argc, argv); }
