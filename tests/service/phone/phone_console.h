// A phone a person can drive from the simulator's console: paste the QR text
// a client shows, or type its 9-character pairing code, and the phone links
// that client; then make the simulated contacts write to it.
#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tests/service/node/node_router.h"
#include "tests/service/phone/prekey_server.h"
#include "tests/service/phone/sim_contact.h"
#include "tests/service/phone/sim_echo.h"
#include "tests/service/phone/sim_mailbox.h"
#include "tests/service/phone/sim_phone.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::sim {

class SimPictures;
class SimSyncPhone;
class SimMediaOut;

// Scans the text against the router's current connection, pushes
// pair-success, checks the client's answer and asks for a new login (515).
Status ApproveQRText(NodeRouter& router, SimPhone& phone, std::string_view text, const PairSuccessOptions& options);

// The code a client shows ("ABCD-EFGH", the dash optional), typed into the
// phone that answered its hello: the phone sends the code notification,
// checks companion_finish, pushes pair-success and asks for a new login.
// wait bounds how long the client may take to finish with the code.
Status ApprovePairingCode(NodeRouter& router, CodePairingPhone& phone, std::string_view code,
                          const PairSuccessOptions& options, std::chrono::milliseconds wait = std::chrono::seconds(10));

// The shared group of the console's contacts.
inline constexpr std::string_view kConsoleGroup = "120363000000000001@g.us";

// What the console needs to make contacts write: their Signal state, the
// companion's prekeys, the offline queue, and the code pairing phone.
struct ConsoleContacts {
  PreKeyServer* prekeys = nullptr;
  std::vector<std::shared_ptr<SimContact>> contacts;
  std::shared_ptr<SimContact> own_phone;  // device 0 of the account: "mine" messages come from it
  std::shared_ptr<SimMailbox> mailbox;
  std::shared_ptr<CodePairingPhone> code_phone;
  std::chrono::milliseconds code_wait = std::chrono::seconds(10);
  std::set<std::string> sent_group_key;  // contacts whose sender key the companion has
  std::shared_ptr<SimEcho> echo;         // the contacts answering what the client sends
  SimSyncPhone* sync = nullptr;          // the phone-side changes of app state, when the service syncs it
  std::shared_ptr<SimMediaOut> media;    // the contacts' photos, videos, voice notes, stickers and documents
  SimPictures* pictures = nullptr;       // the picture host, for "picture NAME"
  std::map<std::string, std::string> last_written;  // by contact address: the id of its last one-to-one message
};

// A message of a contact (by first name or number) to the companion, one-to-one or in the console's group.
Status WriteFromContact(NodeRouter& router, const PairSuccessOptions& options, ConsoleContacts& contacts,
                        const std::string& name, const WAWebProtobufsE2E::Message& message, bool in_group);

// One console line: "quit" (false), a pairing code, "write NAME TEXT",
// "group NAME TEXT", "mine NAME TEXT" (typed on the own phone to the
// contact), "garbled NAME TEXT" (a damaged one-to-one text, sent again when
// the client asks), the echo's lines (HandleEchoLine), the app-state changes
// of HandleSyncConsoleLine, "help", or else a QR text.
bool HandleConsoleLine(NodeRouter& router, SimPhone& phone, const PairSuccessOptions& options, std::string_view line,
                       std::ostream& out, ConsoleContacts* contacts);

// Approves each pasted line until end of input or "quit".
void RunConsolePhone(NodeRouter& router, SimPhone& phone, const PairSuccessOptions& options, std::istream& in,
                     std::ostream& out, ConsoleContacts* contacts = nullptr);

// The same on a file descriptor (the console), ending also when ctx ends:
// a blocking read on a terminal could not be interrupted at shutdown.
void RunConsolePhoneOnFd(const Context& ctx, NodeRouter& router, SimPhone& phone, const PairSuccessOptions& options,
                         int fd, std::ostream& out, ConsoleContacts* contacts = nullptr);

}  // namespace kestrel::sim
