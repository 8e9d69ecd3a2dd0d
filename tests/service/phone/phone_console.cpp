#include "tests/service/phone/phone_console.h"

#include <chrono>
#include <iostream>
#include <string>

namespace kestrel::sim {

Status ApproveQRText(NodeRouter& router, SimPhone& phone, std::string_view text, const PairSuccessOptions& options) {
  auto conn = router.Current();
  if (!conn) return Fail(Error::New("no client connected"));
  PayloadReport payload = conn->payload();
  if (payload.kind != PayloadReport::Kind::kRegistration) return Fail(Error::New("the connected client is already linked"));
  auto companion = phone.ScanQR(text, conn->client_static(), payload.identity_key);
  if (!companion) return Fail(companion.error());
  static int counter = 0;
  std::string id = "phone-pair-" + std::to_string(++counter);
  auto request = phone.PairSuccess(*companion, options, id);
  if (!request) return Fail(request.error());
  if (auto st = router.Push(*request); !st) return st;
  auto answers = router.transcript().WaitFor(Direction::kFromClient, NodeMatch{"iq", "", "", "", id}, 1,
                                             std::chrono::seconds(30));
  if (!answers || answers->empty()) return Fail(Error::New("the client did not answer pair-success"));
  if (auto st = phone.CheckPairDeviceSign(answers->front().node, *companion); !st) return st;
  return router.SendStreamError("515");
}

void RunConsolePhone(NodeRouter& router, SimPhone& phone, const PairSuccessOptions& options, std::istream& in,
                     std::ostream& out) {
  out << "phone: paste a QR text to link the connected client (\"quit\" ends)" << std::endl;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "quit") break;
    if (line.empty()) continue;
    auto st = ApproveQRText(router, phone, line, options);
    out << (st ? std::string("phone: linked ") + options.device_jid.String() : "phone: " + st.error().Message())
        << std::endl;
  }
}

}  // namespace kestrel::sim
