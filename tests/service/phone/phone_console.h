// A phone a person can drive from the simulator's console: paste the QR text
// a client shows, and the phone links that client.
#pragma once

#include <iosfwd>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tests/service/node/node_router.h"
#include "tests/service/phone/sim_phone.h"

namespace kestrel::sim {

// Scans the text against the router's current connection, pushes
// pair-success, checks the client's answer and asks for a new login (515).
Status ApproveQRText(NodeRouter& router, SimPhone& phone, std::string_view text, const PairSuccessOptions& options);

// Approves each pasted line until end of input or "quit".
void RunConsolePhone(NodeRouter& router, SimPhone& phone, const PairSuccessOptions& options, std::istream& in,
                     std::ostream& out);

// The same on a file descriptor (the console), ending also when ctx ends:
// a blocking read on a terminal could not be interrupted at shutdown.
void RunConsolePhoneOnFd(const Context& ctx, NodeRouter& router, SimPhone& phone, const PairSuccessOptions& options,
                         int fd, std::ostream& out);

}  // namespace kestrel::sim
