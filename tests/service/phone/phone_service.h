// kestrel-sim with its phone: the node service that asks unlinked clients to
// show QR codes, and a console phone that links the client whose QR text a
// person pastes.
#pragma once

#include "tests/service/node/node_scenario.h"

namespace kestrel::sim {

// The phone's account on the service: the companion it links becomes device 7
// of this number, with this LID user (also sent in "success").
inline constexpr std::string_view kPhoneNumber = "15550001111";
inline constexpr std::string_view kPhoneLIDUser = "100000000000001";

// Runs until SIGINT or SIGTERM (the caller blocks both before any thread
// starts) with the console phone reading standard input. Prints the same line
// as RunNodeScenario. Only the default scenario runs with a phone. Returns the
// process exit code.
int RunPhoneService(const NodeScenarioOptions& options);

}  // namespace kestrel::sim
