// kestrel-sim: runs the local simulated service until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/service/service.h"

namespace {

constexpr char kUsage[] =
    "Usage: kestrel-sim [options]\n"
    "\n"
    "Runs the local simulated WhatsApp web service on 127.0.0.1 until interrupted.\n"
    "\n"
    "Options:\n"
    "  --port N        listen on port N (default 0: an ephemeral port)\n"
    "  --tls           serve wss:// with a certificate from a CA made at start\n"
    "  --ca-out FILE   write that CA certificate (PEM) to FILE, for the client's trust anchor\n"
    "  --verbose       log every connection to stderr\n"
    "  --help          show this text\n"
    "\n"
    "Prints one line: the port, the endpoint URL and the hex root public key that\n"
    "the client must be given in place of the production values.\n";

std::string Hex(const kestrel::sim::Key32& key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : key) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  kestrel::sim::ServiceOptions options;
  std::string ca_out;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "kestrel-sim: invalid port %s\n", argv[i]);
        return 2;
      }
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--ca-out" && i + 1 < argc) {
      ca_out = argv[++i];
    } else {
      std::fprintf(stderr, "kestrel-sim: unknown option %s\n\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  options.log = verbose ? kestrel::NewStderrLogger("sim", kestrel::LogLevel::kDebug) : kestrel::NewNoopLogger();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  auto service = kestrel::sim::Service::Start(options);
  if (!service) {
    std::fprintf(stderr, "kestrel-sim: %s\n", service.error().Message().c_str());
    return 1;
  }
  if (!ca_out.empty()) {
    std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
    out << (*service)->ca_pem();
    if (!out) {
      std::fprintf(stderr, "kestrel-sim: cannot write %s\n", ca_out.c_str());
      return 1;
    }
  }
  std::printf("port=%u url=%s root_key=%s\n", (*service)->port(), (*service)->url().c_str(),
              Hex((*service)->root_public()).c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}
