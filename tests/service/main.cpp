// kestrel-sim: runs the local simulated service until interrupted.
#include <csignal>
#include <cstdio>
#include <string>

#include "tests/service/node/node_scenario.h"
#include "tests/service/phone/phone_service.h"

namespace {

constexpr char kUsageHead[] =
    "Usage: kestrel-sim [options]\n"
    "\n"
    "Runs the local simulated WhatsApp web service on 127.0.0.1 until interrupted.\n"
    "\n"
    "Options:\n"
    "  --port N        listen on port N (default 0: an ephemeral port)\n";

constexpr char kUsageTail[] =
    "  --phone         run a phone on the console: it asks an unlinked client to show\n"
    "                  QR codes, and links the client whose QR text is pasted here;\n"
    "                  two contacts, 15550002222 \"Alice Example\" and 15550003333\n"
    "                  \"Bob Example\", serve prekey bundles and show as available\n"
    "                  after each login (works with every scenario)\n"
    "  --tls           serve wss:// with a certificate from a CA made at start\n"
    "  --ca-out FILE   write that CA certificate (PEM) to FILE, for the client's trust anchor\n"
    "  --verbose       log every connection to stderr\n"
    "  --help          show this text\n"
    "\n"
    "Prints one line: the port, the endpoint URL, the hex root public key that\n"
    "the client must be given in place of the production values, the seed and\n"
    "the scenario.\n";

std::string Usage() {
  std::string out = kUsageHead;
  out += kestrel::sim::kNodeScenarioUsage;
  out += kUsageTail;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  kestrel::sim::NodeScenarioOptions options;
  bool phone = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string error;
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--phone") {
      phone = true;
    } else if (arg == "--ca-out" && i + 1 < argc) {
      options.ca_out = argv[++i];
    } else if (kestrel::sim::ParseNodeScenarioArg(argc, argv, i, options, &error)) {
      if (!error.empty()) {
        std::fprintf(stderr, "kestrel-sim: %s\n", error.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "kestrel-sim: unknown option %s\n\n%s", arg.c_str(), Usage().c_str());
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  return phone ? kestrel::sim::RunPhoneService(options) : kestrel::sim::RunNodeScenario(options);
}
