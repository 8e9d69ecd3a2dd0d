#include "tests/service/phone/phone_console.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>

namespace kestrel::sim {

namespace {

// A pasted QR text is a few hundred characters; anything far longer is not one.
constexpr size_t kMaxLine = 4096;

std::string Trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return std::string(line);
}

// False when the console should stop.
bool HandleLine(NodeRouter& router, SimPhone& phone, const PairSuccessOptions& options, std::string_view raw,
                std::ostream& out) {
  std::string line = Trimmed(raw);
  if (line == "quit") return false;
  if (line.empty()) return true;
  auto st = ApproveQRText(router, phone, line, options);
  out << (st ? std::string("phone: linked ") + options.device_jid.String() : "phone: " + st.error().Message())
      << std::endl;
  return true;
}

void Greet(std::ostream& out) {
  out << "phone: paste a QR text to link the connected client (\"quit\" ends)" << std::endl;
}

}  // namespace

Status ApproveQRText(NodeRouter& router, SimPhone& phone, std::string_view text, const PairSuccessOptions& options) {
  auto conn = router.Current();
  if (!conn) return Fail(Error::New("no client connected"));
  PayloadReport payload = conn->payload();
  if (payload.kind != PayloadReport::Kind::kRegistration)
    return Fail(Error::New("the connected client is already linked"));
  auto companion = phone.ScanQR(text, conn->client_static(), payload.identity_key);
  if (!companion) return Fail(companion.error());
  static std::atomic<int> counter{0};
  std::string id = "phone-pair-" + std::to_string(++counter);
  auto request = phone.PairSuccess(*companion, options, id);
  if (!request) return Fail(request.error());
  if (auto st = router.Push(*request); !st) return st;
  auto answers =
      router.transcript().WaitFor(Direction::kFromClient, NodeMatch{"iq", "", "", "", id}, 1, std::chrono::seconds(10));
  if (!answers || answers->empty()) return Fail(Error::New("the client did not answer pair-success"));
  if (auto st = phone.CheckPairDeviceSign(answers->front().node, *companion); !st) return st;
  return router.SendStreamError("515");
}

void RunConsolePhone(NodeRouter& router, SimPhone& phone, const PairSuccessOptions& options, std::istream& in,
                     std::ostream& out) {
  Greet(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!HandleLine(router, phone, options, line, out)) break;
  }
}

void RunConsolePhoneOnFd(const Context& ctx, NodeRouter& router, SimPhone& phone, const PairSuccessOptions& options,
                         int fd, std::ostream& out) {
  Greet(out);
  std::string pending;
  bool overlong = false;
  char buf[1024];
  while (!ctx.Done()) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (ready == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (!pending.empty() && !overlong) HandleLine(router, phone, options, pending, out);
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        if (pending.size() < kMaxLine) {
          pending += buf[i];
        } else {
          overlong = true;
        }
        continue;
      }
      if (overlong) {
        out << "phone: line too long for a QR text" << std::endl;
      } else if (!HandleLine(router, phone, options, pending, out)) {
        return;
      }
      pending.clear();
      overlong = false;
    }
  }
}

}  // namespace kestrel::sim
