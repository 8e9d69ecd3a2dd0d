#include "tests/service/node/node_scenario.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "base/format.h"
#include "base/task_group.h"
#include "tests/service/node/node_router.h"

namespace kestrel::sim {

const std::string_view kNodeScenarioUsage =
    "  --seed N        seed of the scenario's random choices (default: random, printed at start)\n"
    "  --scenario S    what the service does with a client that logs in:\n"
    "                    default      answer every request, push nothing\n"
    "                    flaky-ping   leave about one keepalive ping in three unanswered\n"
    "                    reconnect    send stream error 515 once, 30 s after the first login\n"
    "                    notify       push a notification every 10 s and check each is acknowledged\n"
    "                    logout       answer the first login with failure 401\n";

bool ParseNodeScenarioArg(int argc, char** argv, int& i, NodeScenarioOptions& options, std::string* error) {
  std::string_view arg = argv[i];
  auto value = [&]() -> const char* {
    if (i + 1 >= argc) {
      if (error) *error = Sprintf("missing value for %s", arg);
      return nullptr;
    }
    return argv[++i];
  };
  if (arg == "--port") {
    const char* v = value();
    if (!v) return true;
    char* end = nullptr;
    long port = std::strtol(v, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535) {
      if (error) *error = Sprintf("invalid port %s", v);
    } else {
      options.port = static_cast<uint16_t>(port);
    }
    return true;
  }
  if (arg == "--seed") {
    const char* v = value();
    if (!v) return true;
    char* end = nullptr;
    unsigned long long seed = std::strtoull(v, &end, 10);
    if (*end != '\0') {
      if (error) *error = Sprintf("invalid seed %s", v);
    } else {
      options.seed = seed;
    }
    return true;
  }
  if (arg == "--scenario") {
    const char* v = value();
    if (v) options.scenario = v;
    return true;
  }
  return false;
}

namespace {

bool SetUpScenario(NodeRouter& router, TaskGroup& tasks, const std::string& name, uint64_t seed,
                   const LoggerPtr& log) {
  if (name == "default") return true;
  if (name == "flaky-ping") {
    auto rng = std::make_shared<std::mt19937_64>(seed);
    auto mu = std::make_shared<std::mutex>();
    router.SetAnswer(NodeMatch{"iq", "w:p", "get", "", ""},
                     [rng, mu](const binary::Node& req) -> std::optional<binary::Node> {
                       std::lock_guard<std::mutex> g(*mu);
                       if ((*rng)() % 3 == 0) return std::nullopt;
                       return NodeRouter::ResultFor(req);
                     });
    return true;
  }
  if (name == "reconnect") {
    tasks.Go("scenario reconnect", [&router](const Context& ctx) {
      while (!router.WaitForConnection(ctx, 1)) {
        if (ctx.Done()) return;
      }
      if (!RealClock()->Sleep(ctx, std::chrono::seconds(30))) return;
      (void)router.SendStreamError("515");
    });
    return true;
  }
  if (name == "notify") {
    tasks.Go("scenario notify", [&router, log](const Context& ctx) {
      for (int n = 1;; ++n) {
        if (!RealClock()->Sleep(ctx, std::chrono::seconds(10))) return;
        if (!router.Current()) continue;
        binary::AttrMap attrs;
        attrs["id"] = Sprintf("sim-notify-%d", n);
        attrs["type"] = std::string("sim_test");
        attrs["from"] = types::NewJID("", kServerAddress);
        (void)router.Push(binary::Node{"notification", std::move(attrs), {}});
        for (const auto& e : router.acks().Unacked()) log->Warnf("sim: not yet acknowledged: %s %s", e.tag, e.id);
      }
    });
    return true;
  }
  if (name == "logout") {
    router.SetLoginAnswer([](int index, const PayloadReport&) -> std::optional<binary::Node> {
      binary::AttrMap attrs;
      attrs["reason"] = std::string("401");
      return binary::Node{"failure", std::move(attrs), {}};
    });
    return true;
  }
  return false;
}

}  // namespace

int RunNodeScenario(const NodeScenarioOptions& options) {
  uint64_t seed = options.seed != 0 ? options.seed : std::random_device{}();
  LoggerPtr log = options.verbose ? NewStderrLogger("sim", LogLevel::kDebug) : NewNoopLogger();
  ServiceOptions so;
  so.tls = options.tls;
  so.port = options.port;
  so.log = log;
  auto service = Service::Start(so);
  if (!service) {
    std::fprintf(stderr, "kestrel-sim: %s\n", service.error().Message().c_str());
    return 1;
  }
  if (!options.ca_out.empty()) {
    std::ofstream out(options.ca_out, std::ios::binary | std::ios::trunc);
    out << (*service)->ca_pem();
    if (!out) {
      std::fprintf(stderr, "kestrel-sim: cannot write %s\n", options.ca_out.c_str());
      return 1;
    }
  }
  NodeRouterOptions ro;
  ro.log = log;
  if (options.router_options) options.router_options(ro);
  NodeRouter router(**service, ro);
  TaskGroup tasks(log);
  if (!SetUpScenario(router, tasks, options.scenario, seed, log)) {
    std::fprintf(stderr, "kestrel-sim: unknown scenario %s\n", options.scenario.c_str());
    return 2;
  }
  if (options.on_router) options.on_router(router, tasks);
  std::string root_hex;
  for (uint8_t b : (*service)->root_public()) root_hex += Sprintf("%02x", b);
  std::printf("port=%u url=%s root_key=%s seed=%llu scenario=%s\n", (*service)->port(), (*service)->url().c_str(),
              root_hex.c_str(), static_cast<unsigned long long>(seed), options.scenario.c_str());
  std::fflush(stdout);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int sig = 0;
  sigwait(&signals, &sig);
  tasks.Stop();
  return 0;
}

}  // namespace kestrel::sim
