// The standalone node service behind kestrel-sim: the transport with the
// router on top, running one named scenario until interrupted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestrel {
class TaskGroup;
}

namespace kestrel::sim {

class NodeRouter;
struct NodeRouterOptions;

struct NodeScenarioOptions {
  uint16_t port = 0;  // 0: an ephemeral port
  uint64_t seed = 0;  // 0: a random seed (printed)
  std::string scenario = "default";
  bool tls = false;
  std::string ca_out;  // where to write the wss:// CA (PEM), when set
  bool verbose = false;
  // Extensions (the console phone): adjust the router's options before it
  // starts, and add to the router and its tasks once the scenario is set up.
  std::function<void(NodeRouterOptions&)> router_options;
  std::function<void(NodeRouter&, TaskGroup&)> on_router;
};

// The --help lines of the options above, for the program's usage text.
extern const std::string_view kNodeScenarioUsage;

// Parses "--port N", "--seed N", "--scenario NAME" at argv[i] (advancing i);
// false when argv[i] is none of them. Errors go to *error.
bool ParseNodeScenarioArg(int argc, char** argv, int& i, NodeScenarioOptions& options, std::string* error);

// Runs until SIGINT or SIGTERM (block both before starting threads). Prints
// one line "port=... url=... root_key=... seed=... scenario=..." on stdout.
// Returns the process exit code.
int RunNodeScenario(const NodeScenarioOptions& options);

}  // namespace kestrel::sim
