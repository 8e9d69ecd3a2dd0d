// What an idle connected account costs the host process: one headless libpurple host with the plugin logs in
// accounts one after the other against the simulated service (a helper process, so its CPU and memory are not
// counted), and measures after each one has connected and settled
//   - the resident memory it added (the first one also pays the plugin's one-time start-up),
//   - the threads it keeps,
//   - the CPU time of the whole host process from the login call to the connected state. The service answers over
//     loopback; waiting for it costs no CPU, so network waits are not in the figure.
// The service is reached over wss://. Aims: first account <= 6 MiB, each further one <= 1 MiB, <= 50 ms CPU per
// login. A second benchmark enables and disables one account 20 times: the memory after the 20th disable stays
// within 1 MB of that after the first.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "purple_host.h"
#include "sim_process.h"

namespace kestrel::testing {
namespace {

constexpr char kSimProgram[] = KESTREL_BENCH_SIM;
constexpr int kAccounts = 10;
constexpr auto kConnectLimit = std::chrono::seconds(30);
// After "connected" the host still asks for contacts, sends the presence and subscribes; then the account is idle.
constexpr auto kSettle = std::chrono::milliseconds(500);

// Resident memory in MiB: all of it, or one kind from /proc/self/status ("RssAnon:" heap and stacks, "RssFile:"
// code and data of the mapped libraries, faulted in on first use).
double ResidentMiB(const char* kind = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  std::string key;
  long kib = 0;
  while (status >> key) {
    if (key == kind && status >> kib) return static_cast<double>(kib) / 1024.0;
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

int Threads() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Step {
  double resident_mib = 0;
  double anon_mib = 0;
  int threads = 0;
  double login_cpu_ms = 0;
};

// libpurple loads every module of its system folder at start; a copy of this plugin there (an installed package,
// or one that a BitlBee check puts there while it runs) would be loaded beside ours.
std::string OtherPluginInSystemFolder() {
  DIR* dir = opendir(KESTREL_SYSTEM_PLUGIN_DIR);
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* e = readdir(dir)) {
    if (std::string(e->d_name).find("kestrel") != std::string::npos) found = e->d_name;
  }
  closedir(dir);
  return found.empty() ? found : std::string(KESTREL_SYSTEM_PLUGIN_DIR) + "/" + found;
}

void BM_IdleAccounts(benchmark::State& state) {
  if (const std::string other = OtherPluginInSystemFolder(); !other.empty()) {
    state.SkipWithError(("another kestrel plugin is in libpurple's system folder: " + other).c_str());
    return;
  }
  PurpleHost& host = PurpleHost::Start(kPluginPath);
  SimProcess sim([&](const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return host.PumpUntil(condition, limit);
  });
  // Over wss://, as an account connects: TLS and its trust store are part of what an account costs.
  const std::string ca_file = std::string(purple_user_dir()) + "/bench-sim-ca.pem";
  if (!sim.Start(kSimProgram, {}, ca_file)) {
    state.SkipWithError(sim.error().c_str());
    return;
  }
  const std::string db = std::string(purple_user_dir()) + "/bench-accounts.db";
  std::vector<PurpleAccount*> accounts;
  for (int i = 0; i < kAccounts; ++i) {
    char user[64], device[64];
    std::snprintf(user, sizeof user, "1555100%04d@s.whatsapp.net", i);
    std::snprintf(device, sizeof device, "1555100%04d:7@s.whatsapp.net", i);
    auto registration_id = sim.Command("seed " + db + " " + std::string(device) + " Bench User");
    if (!registration_id) {
      state.SkipWithError(("cannot seed a device: " + sim.error()).c_str());
      return;
    }
    accounts.push_back(host.CreateAccount(
        user, {{"database-address", "file:" + db + "?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)"},
               {"credentials", std::string(device) + "|" + *registration_id}}));
  }
  host.Drain();

  std::vector<Step> steps;
  Step before{ResidentMiB(), ResidentMiB("RssAnon:"), Threads(), 0};
  for (auto _ : state) {
    for (PurpleAccount* account : accounts) {
      const double cpu_start = ProcessCpuMs();
      host.Connect(account);
      const bool connected = host.PumpUntil([&] { return purple_account_is_connected(account) != FALSE; },
                                            std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit));
      const double cpu_ms = ProcessCpuMs() - cpu_start;
      if (!connected) {
        state.SkipWithError("an account did not connect");
        break;
      }
      host.PumpFor(kSettle);
      host.Drain();
      steps.push_back(Step{ResidentMiB(), ResidentMiB("RssAnon:"), Threads(), cpu_ms});
    }
  }
  host.Reset();
  if (steps.size() != accounts.size()) return;

  const Step& first = steps.front();
  double further_mib = 0, further_anon = 0, further_cpu = 0;
  for (size_t i = 1; i < steps.size(); ++i) {
    further_mib += steps[i].resident_mib - steps[i - 1].resident_mib;
    further_anon += steps[i].anon_mib - steps[i - 1].anon_mib;
    further_cpu += steps[i].login_cpu_ms;
  }
  const double further = static_cast<double>(steps.size() - 1);
  state.counters["first_MiB"] = first.resident_mib - before.resident_mib;
  state.counters["aim_first_MiB"] = 6;
  state.counters["aim_further_MiB"] = 1;
  state.counters["first_anon_MiB"] = first.anon_mib - before.anon_mib;
  state.counters["further_MiB"] = further_mib / further;
  state.counters["further_anon_MiB"] = further_anon / further;
  state.counters["all10_MiB"] = steps.back().resident_mib - before.resident_mib;
  state.counters["threads_per_acct"] =
      static_cast<double>(steps.back().threads - before.threads) / static_cast<double>(steps.size());
  state.counters["first_login_cpu_ms"] = first.login_cpu_ms;
  state.counters["further_login_cpu_ms"] = further_cpu / further;
  std::printf(
      "accounts: first account %.2f MiB (aim <= 6; %.2f MiB of it heap and stacks, the rest library pages used for the "
      "first time), each further %.2f MiB (aim <= 1; heap and stacks %.2f), %d accounts %.2f MiB; "
      "%d threads per account; login to connected %.1f ms CPU for the first, %.1f ms for each further (aim <= 50)\n",
      first.resident_mib - before.resident_mib, first.anon_mib - before.anon_mib, further_mib / further,
      further_anon / further, kAccounts, steps.back().resident_mib - before.resident_mib,
      (steps.back().threads - before.threads) / kAccounts, first.login_cpu_ms, further_cpu / further);
}

BENCHMARK(BM_IdleAccounts)->Iterations(1)->Unit(benchmark::kMillisecond);

// Memory given back: one account enabled until connected and disabled again, 20 times in the same host process. The
// figure is the resident memory after the 20th disable against after the first (aim: within 1 MB), and after the
// first against before it.
constexpr int kCycles = 20;

void BM_EnableDisableCycles(benchmark::State& state) {
  if (const std::string other = OtherPluginInSystemFolder(); !other.empty()) {
    state.SkipWithError(("another kestrel plugin is in libpurple's system folder: " + other).c_str());
    return;
  }
  PurpleHost& host = PurpleHost::Start(kPluginPath);
  SimProcess sim([&](const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return host.PumpUntil(condition, limit);
  });
  if (!sim.Start(kSimProgram, {}, std::string(purple_user_dir()) + "/bench-cycles-ca.pem")) {
    state.SkipWithError(sim.error().c_str());
    return;
  }
  const std::string db = std::string(purple_user_dir()) + "/bench-cycles.db";
  const std::string device = "15551009999:7@s.whatsapp.net";
  auto registration_id = sim.Command("seed " + db + " " + device + " Bench User");
  if (!registration_id) {
    state.SkipWithError(("cannot seed a device: " + sim.error()).c_str());
    return;
  }
  PurpleAccount* account = host.CreateAccount(
      "15551009999@s.whatsapp.net",
      {{"database-address", "file:" + db + "?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)"},
       {"credentials", device + "|" + *registration_id}});
  host.Drain();
  // The test host keeps every debug line it prints; here it prints none, so that only the plugin's memory is seen.
  host.SetDebugMinLevel(static_cast<PurpleDebugLevel>(PURPLE_DEBUG_FATAL + 1));
  // Run after BM_IdleAccounts in the same process, "before" still holds what its ten accounts left in the allocator,
  // which the first disable gives back, so the first cycle's figure can be below zero.
  const double before = ResidentMiB();
  const double before_anon = ResidentMiB("RssAnon:");
  std::vector<double> after;
  double first_anon = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCycles; ++i) {
      host.Connect(account);
      if (!host.PumpUntil([&] { return purple_account_is_connected(account) != FALSE; },
                          std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit))) {
        state.SkipWithError("the account did not connect");
        break;
      }
      host.PumpFor(kSettle);
      purple_account_set_enabled(account, purple_core_get_ui(), FALSE);
      if (!purple_account_is_disconnected(account)) purple_account_disconnect(account);
      host.Drain();
      after.push_back(ResidentMiB());
      if (i == 0) first_anon = ResidentMiB("RssAnon:");
    }
  }
  host.Reset();
  if (after.size() != static_cast<size_t>(kCycles)) return;
  state.counters["first_cycle_kept_MiB"] = after.front() - before;
  state.counters["first_cycle_kept_anon_MiB"] = first_anon - before_anon;
  state.counters["cycles20_growth_MiB"] = after.back() - after.front();
  state.counters["aim_cycles20_growth_MiB"] = 1;
  std::printf(
      "accounts: after the first enable/disable the process is %+.2f MiB from its level before (heap and stacks "
      "%+.2f, the rest library pages used for the first time); after %d cycles %.2f MiB more than after the first "
      "(aim <= 1)\n",
      after.front() - before, first_anon - before_anon, kCycles, after.back() - after.front());
}

BENCHMARK(BM_EnableDisableCycles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel::testing

BENCHMARK_MAIN();
