// kestrel-sim with its phone: the node service that asks unlinked clients to
// show QR codes, a console phone that links the client whose QR text a
// person pastes, and simulated contacts that the linked client can see and
// open Signal sessions with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/service/node/node_scenario.h"
#include "tests/service/phone/phone_console.h"
#include "tests/service/phone/prekey_server.h"
#include "tests/service/phone/sim_contact.h"
#include "tests/service/phone/sim_echo.h"
#include "tests/service/phone/sim_phone.h"

namespace kestrel {
class TaskGroup;
}

namespace kestrel::sim {

class NodeRouter;

// The phone's account on the service: the companion it links becomes device 7
// of this number, with this LID user (also sent in "success").
inline constexpr std::string_view kPhoneNumber = "15550001111";
inline constexpr std::string_view kPhoneLIDUser = "100000000000001";

struct SimContactSpec {
  std::string number;
  std::string push_name;
  std::string lid_user;  // the LID the service knows the contact by
};

// The contacts of kestrel-sim --phone: 15550002222 "Alice Example" and
// 15550003333 "Bob Example".
std::vector<SimContactSpec> DefaultSimContacts();

// One contact per spec (device 0 of its number).
Result<std::vector<std::shared_ptr<SimContact>>> MakeSimContacts(const std::vector<SimContactSpec>& specs);

// Has the prekey server serve the contacts' bundles, and after every login of
// a client (seen at its post-login passive IQ, so "success" is handled by
// then) pushes an available presence from each. The task runs in tasks;
// router and prekeys must outlive it.
void ServeSimContacts(NodeRouter& router, TaskGroup& tasks, PreKeyServer& prekeys,
                      const std::vector<std::shared_ptr<SimContact>>& contacts);

// Runs until SIGINT or SIGTERM (the caller blocks both before any thread
// starts) with the console phone reading standard input and the default
// contacts. Prints the same line as RunNodeScenario. Works with every
// scenario; with "logout" the scenario's login answer stays, so no client
// links. Returns the process exit code.
// Answers the pairing-code requests ("companion_hello") that a client sends
// with every QR event, from a phone of its own that the router keeps.
// Also checks the companion_finish stage, which the console's typed code starts.
std::shared_ptr<CodePairingPhone> AnswerCompanionHellos(NodeRouter& router);

// The console contacts' side of conversations (SimEcho): Alice echoes what
// she gets, Bob reacts to it, and both answer in the console's group. The
// console must hold its contacts, own phone and mailbox; answer_pictures as
// in SimEchoOptions.
std::shared_ptr<SimEcho> StartConsoleEcho(NodeRouter& router, PreKeyServer& prekeys, const ConsoleContacts& console,
                                          bool answer_pictures);

int RunPhoneService(const NodeScenarioOptions& options);

}  // namespace kestrel::sim
