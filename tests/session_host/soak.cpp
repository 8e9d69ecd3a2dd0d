// The soak and kill run behind scripts/soak: a headless host (crash_host.cpp) links an account against the simulated
// service and receives a stream of messages in bursts while the run kills it with SIGKILL at random moments (also
// during linking and the first sync) and starts it again; then it sends messages while the service fails, drops,
// loses, holds and delays their acknowledgements and drops the connection. Prints what the user was shown.
//
//   kestrel_soak [--messages N] [--kills K] [--sends M] [--burst B] [--seed S] DIR
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sim_process.h"

namespace kestrel::testing {
namespace {

constexpr char kSimDriverPath[] = KESTREL_SESSION_HOST_SIM;
constexpr char kCrashHostPath[] = KESTREL_CRASH_HOST;
constexpr char kUser[] = "15550001111@s.whatsapp.net";
constexpr char kDevice[] = "15550001111:7@s.whatsapp.net";
constexpr char kAlice[] = "15550002222@s.whatsapp.net";
constexpr int kSendFlag = 0x1;    // PURPLE_MESSAGE_SEND
constexpr int kRecvFlag = 0x2;    // PURPLE_MESSAGE_RECV
constexpr int kSystemFlag = 0x4;  // PURPLE_MESSAGE_SYSTEM

bool Poll(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Options {
  int messages = 1000;
  int kills = 100;
  int sends = 100;
  int burst = 20;
  unsigned seed = 1;
  std::filesystem::path dir;
};

struct Figures {
  int kills = 0;
  int logins = 0;
  int logins_never_completed = 0;
  int integrity_checks = 0;
  std::vector<std::string> integrity_failures;
  int relinks = 0;
};

class Soak {
 public:
  explicit Soak(Options options) : options_(std::move(options)), rng_(options_.seed) {}

  int Run() {
    std::filesystem::create_directories(options_.dir);
    db_ = (options_.dir / "soak.db").string();
    log_ = (options_.dir / "shown.log").string();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(db_ + suffix);
    std::filesystem::remove(log_);
    if (!sim_.Start(kSimDriverPath)) return Die("simulator: " + sim_.error());
    const std::string ca = (options_.dir / "ca.pem").string();
    if (!Sim("contacts") || !Sim("sync " + ca)) return Die("simulator: " + sim_.error());
    setenv("KESTREL_TEST_CA_FILE", ca.c_str(), 1);

    if (!LinkAccount()) return Die("linking failed");
    ReceivePhase();
    const int pending = SettleAll();
    SendPhase();
    Report(pending);
    host_.Stop();
    sim_.Stop();
    return 0;
  }

 private:
  int Die(const std::string& why) {
    std::cerr << "soak: " << why << std::endl;
    host_.Kill();
    return 1;
  }

  std::optional<std::string> Sim(const std::string& command) { return sim_.Command(command); }
  std::string Host(const std::string& command) {
    return host_.Command(command).value_or("error " + host_.error());
  }
  int Random(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  void Kill() {
    host_.Kill();
    ++figures_.kills;
    ++figures_.integrity_checks;
    const std::string integrity = Sim("integrity " + db_).value_or("error " + sim_.error());
    if (integrity != "ok") figures_.integrity_failures.push_back(integrity);
  }

  bool StartHost(const std::string& credentials) {
    // A host that cannot start at all (libpurple finds another copy of the plugin installed for a while) is no
    // login of the plugin's: it is started again.
    bool started = false;
    for (int attempt = 0; attempt < 60 && !started; ++attempt) {
      started = host_.Start(kCrashHostPath, {log_});
      if (!started) {
        host_.Kill();
        std::this_thread::sleep_for(std::chrono::seconds(5));
      }
    }
    if (!started) return false;
    const std::string connected = Host("connect " + std::string(kUser) + " " + db_ + " " + credentials +
                                       " echo-sent-messages=on-success message-cache-size=100");
    if (connected != "") std::cerr << "soak: connect: " << connected << std::endl;
    return connected == "";
  }

  // Links through the QR dialog; a kill may fall into the first sync, after which the device logs in again.
  bool LinkAccount() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!StartHost("-")) {
        std::cerr << "soak: the host did not start to link: " << host_.error() << std::endl;
        host_.Kill();
        continue;
      }
      const std::string qr = Host("qr");
      if (qr.rfind("error", 0) == 0 || !Sim(std::string("approve ") + kDevice + " " + qr)) {
        std::cerr << "soak: no QR code approved: " << qr << " " << sim_.error() << std::endl;
        host_.Kill();
        continue;
      }
      const std::string credentials = Host("credentials");
      if (credentials.rfind("error", 0) == 0) {
        std::cerr << "soak: linking stored no credentials: " << credentials << std::endl;
        host_.Kill();
        ++figures_.relinks;
        continue;
      }
      credentials_ = credentials;
      // Into the first sync.
      if (options_.kills > 0) {
        Host("pump " + std::to_string(Random(0, 400)));
        Kill();
        return Login();
      }
      return Host("wait-connected 60000") == "1" || Login();
    }
    return false;
  }

  // A new host with the stored credentials, until it is connected.
  bool Login() {
    ++figures_.logins;
    if (!StartHost(credentials_) || Host("wait-connected 60000") != "1") {
      ++figures_.logins_never_completed;
      return false;
    }
    return true;
  }

  bool Write(const std::string& text) {
    return Poll(
        [&] {
          const auto answer = Sim("phone write alice " + text);
          return answer && answer->find("wrote") != std::string::npos;
        },
        std::chrono::seconds(15));
  }

  // Bursts of messages; a kill may fall after each half of a burst, 5-120 ms after the host began to show it.
  void ReceivePhase() {
    const int bursts = (options_.messages + options_.burst - 1) / options_.burst;
    const int chances = 2 * bursts;
    int kills_left = options_.kills > 0 ? options_.kills - 1 : 0;  // one went into the first sync
    int chance = 0;
    for (int b = 0, next = 0; b < bursts; ++b) {
      const int n = std::min(options_.burst, options_.messages - next);
      for (int half = 0; half < 2; ++half, ++chance) {
        const int part = half == 0 ? n / 2 : n - n / 2;
        for (int i = 0; i < part; ++i, ++next) {
          if (!Write("soak-" + std::to_string(next))) ++unwritten_;
        }
        const bool kill = kills_left > 0 && Random(1, chances - chance) <= kills_left;
        if (!kill) {
          Host("pump " + std::to_string(Random(20, 150)));
          continue;
        }
        --kills_left;
        Host("pump " + std::to_string(Random(5, 120)));
        Kill();
        // A login that never completes would stop the stream: the next one is tried.
        while (!Login() && figures_.logins_never_completed < 10) host_.Kill();
      }
    }
  }

  // Runs the host until the service has nothing unsettled; returns what is still unsettled.
  int SettleAll() {
    int pending = -1;
    Poll(
        [&] {
          Host("pump 200");
          pending = std::atoi(Sim("pending").value_or("-1").c_str());
          return pending == 0;
        },
        std::chrono::seconds(120));
    Host("pump 500");
    return pending;
  }

  void SendPhase() {
    struct Fault {
      const char* line;
      int weight;
    };
    // "drop" costs the send's whole 75 s timeout, so it is rare.
    const std::vector<Fault> faults = {{"none", 30},     {"fail 479", 10}, {"lose", 15},        {"hold", 10},
                                       {"delay 400", 15}, {"after-answer", 15}, {"drop", 1}};
    int total = 0;
    for (const auto& f : faults) total += f.weight;
    for (int i = 0; i < options_.sends; ++i) {
      int pick = Random(1, total);
      const char* fault = faults.back().line;
      for (const auto& f : faults) {
        if ((pick -= f.weight) <= 0) {
          fault = f.line;
          break;
        }
      }
      ++send_faults_[fault];
      Sim(std::string("phone ack ") + fault);
      Host("send " + std::string(kAlice) + " soak-send-" + std::to_string(i));
      // The next fault is set once this send has its answer (or gave up), so that each send gets its own.
      Poll(
          [&] {
            Host("pump 100");
            return Told() > i;
          },
          std::chrono::seconds(100));
    }
  }

  // Sends the conversation has told the outcome of: shown as sent, or a failure line.
  int Told() {
    int n = 0;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto [conv, flags, text] = Split(line);
      if (conv != kAlice) continue;
      if ((flags & kSendFlag) != 0 && text.rfind("soak-send-", 0) == 0) ++n;
      if ((flags & kSystemFlag) != 0 && text.rfind("Error sending message: ", 0) == 0) ++n;
    }
    return n;
  }

  static std::tuple<std::string, int, std::string> Split(const std::string& line) {
    const size_t a = line.find('\t');
    const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) return {"", 0, ""};
    return {line.substr(0, a), std::atoi(line.substr(a + 1, b - a - 1).c_str()), line.substr(b + 1)};
  }

  void Report(int pending) {
    std::map<std::string, int> shown;
    std::set<std::string> sent;
    int failed = 0;
    std::map<std::string, int> failures;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto [conv, flags, text] = Split(line);
      if (conv != kAlice) continue;
      if ((flags & kRecvFlag) != 0 && text.rfind("soak-", 0) == 0) ++shown[text];
      if ((flags & kSendFlag) != 0 && text.rfind("soak-send-", 0) == 0) sent.insert(text);
      if ((flags & kSystemFlag) != 0 && text.rfind("Error sending message: ", 0) == 0) {
        ++failed;
        ++failures[text];
      }
    }
    int once = 0, twice = 0;
    for (const auto& [text, n] : shown) {
      ++once;
      twice += n >= 2;
    }
    const int written = options_.messages - unwritten_;
    const int unsettled = std::max(pending, 0);
    const int never_shown = written - once - unsettled;
    std::printf("soak: %d messages written in bursts of %d, %d kills, %d logins\n", written, options_.burst,
                figures_.kills, figures_.logins);
    std::printf("messages shown at least once:      %d\n", once);
    std::printf("messages shown twice:              %d\n", twice);
    std::printf("acknowledged but never shown:      %d\n", std::max(never_shown, 0));
    std::printf("never acknowledged (still queued): %d\n", unsettled);
    std::printf("sends told sent:                   %zu\n", sent.size());
    std::printf("sends told failed:                 %d\n", failed);
    std::printf("sends told nothing:                %d\n",
                std::max(options_.sends - static_cast<int>(sent.size()) - failed, 0));
    std::printf("send faults:");
    for (const auto& [fault, n] : send_faults_) std::printf(" %s=%d", fault.c_str(), n);
    std::printf("\n");
    for (const auto& [text, n] : failures) std::printf("  %dx %s\n", n, text.c_str());
    std::printf("database integrity:                %s (%d checks)\n",
                figures_.integrity_failures.empty() ? "ok" : figures_.integrity_failures.front().c_str(),
                figures_.integrity_checks);
    std::printf("logins that never completed:       %d\n", figures_.logins_never_completed);
    std::printf("links that needed a new QR code:   %d\n", figures_.relinks);
  }

  Options options_;
  std::mt19937 rng_;
  SimProcess::Pump pump_ = [](const std::function<bool()>& c, std::chrono::milliseconds l) { return Poll(c, l); };
  SimProcess sim_{pump_};
  SimProcess host_{pump_};
  std::string db_, log_, credentials_;
  Figures figures_;
  int unwritten_ = 0;
  std::map<std::string, int> send_faults_;
};

}  // namespace
}  // namespace kestrel::testing

int main(int argc, char** argv) {
  kestrel::testing::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto number = [&](int& out) {
      if (i + 1 < argc) out = std::atoi(argv[++i]);
    };
    if (arg == "--messages") {
      number(options.messages);
    } else if (arg == "--kills") {
      number(options.kills);
    } else if (arg == "--sends") {
      number(options.sends);
    } else if (arg == "--burst") {
      number(options.burst);
    } else if (arg == "--seed") {
      int seed = 1;
      number(seed);
      options.seed = static_cast<unsigned>(seed);
    } else {
      options.dir = arg;
    }
  }
  if (options.dir.empty() || options.burst <= 0) {
    std::cerr << "usage: kestrel_soak [--messages N] [--kills K] [--sends M] [--burst B] [--seed S] DIR" << std::endl;
    return 2;
  }
  return kestrel::testing::Soak(std::move(options)).Run();
}
