#include "tests/service/phone/phone_service.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>

#include "base/format.h"
#include "base/task_group.h"
#include "tests/service/node/node_router.h"
#include "tests/service/phone/pair_device_answer.h"
#include "tests/service/phone/phone_console.h"

namespace kestrel::sim {

int RunPhoneService(const NodeScenarioOptions& options) {
  if (options.scenario != "default") {
    std::fprintf(stderr, "kestrel-sim: the phone runs with the default scenario only, not %s\n",
                 options.scenario.c_str());
    return 2;
  }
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
  PairSuccessOptions pair;
  pair.device_jid = types::NewJID(kPhoneNumber, types::kDefaultUserServer);
  pair.device_jid.Device = 7;
  pair.lid = types::NewJID(kPhoneLIDUser, types::kHiddenUserServer);
  pair.lid.Device = 7;

  NodeRouterOptions ro;
  ro.log = log;
  ro.lid = types::NewJID(kPhoneLIDUser, types::kHiddenUserServer).String();
  NodeRouter router(**service, ro);
  router.SetLoginAnswer(PairDeviceLoginAnswer(RealClock(), types::NewJID(kPhoneLIDUser, types::kHiddenUserServer)));
  SimPhone phone;

  std::string root_hex;
  for (uint8_t b : (*service)->root_public()) root_hex += Sprintf("%02x", b);
  std::printf("port=%u url=%s root_key=%s seed=%llu scenario=%s\n", (*service)->port(), (*service)->url().c_str(),
              root_hex.c_str(), static_cast<unsigned long long>(seed), options.scenario.c_str());
  std::fflush(stdout);

  TaskGroup tasks(log);
  tasks.Go("console phone",
           [&](const Context& ctx) { RunConsolePhoneOnFd(ctx, router, phone, pair, STDIN_FILENO, std::cout); });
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
