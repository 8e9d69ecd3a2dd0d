#include "tests/service/phone/phone_service.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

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
  const types::JID lid_user = types::NewJID(kPhoneLIDUser, types::kHiddenUserServer);
  auto pair = std::make_shared<PairSuccessOptions>();
  pair->device_jid = types::NewJID(kPhoneNumber, types::kDefaultUserServer);
  pair->device_jid.Device = 7;
  pair->lid = lid_user;
  pair->lid.Device = 7;
  auto phone = std::make_shared<SimPhone>();

  NodeScenarioOptions with_phone = options;
  with_phone.router_options = [lid_user](NodeRouterOptions& ro) { ro.lid = lid_user.String(); };
  with_phone.on_router = [lid_user, pair, phone](NodeRouter& router, TaskGroup& tasks) {
    router.SetLoginAnswer(PairDeviceLoginAnswer(RealClock(), lid_user));
    tasks.Go("console phone", [&router, pair, phone](const Context& ctx) {
      RunConsolePhoneOnFd(ctx, router, *phone, *pair, STDIN_FILENO, std::cout);
    });
  };
  return RunNodeScenario(with_phone);
}

}  // namespace kestrel::sim
