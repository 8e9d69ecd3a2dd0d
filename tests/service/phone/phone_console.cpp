/*
 * Turns typed lines into actions of a simulated phone: linking the connected client by QR text or
 * pairing code, or making contacts write to it. RunConsolePhone and RunConsolePhoneOnFd split
 * their input into lines and pass each to HandleConsoleLine, which tries the commands first and
 * treats what is left as linking input. Both linking paths push a pair-success request, wait for
 * the client's answer in the router's transcript, check its signature and then send stream error
 * 515. Contact state is optional, and a null pointer turns those commands off.
 */
#include "tests/service/phone/phone_console.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/service/phone/sim_console_extras.h"
#include "tests/service/phone/sim_media_out.h"
#include "tests/service/phone/sim_messages.h"
#include "tests/service/phone/sim_sync_phone.h"

namespace kestrel::sim {

namespace {

// A pasted QR text is a few hundred characters; anything far longer is not one.
constexpr size_t kMaxLine = 4096;

std::string Trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return std::string(line);
}

// "ABCD-EFGH" or "ABCDEFGH", letters and digits: the form a client shows.
std::optional<std::string> AsPairingCode(std::string_view line) {
  // The dash is skipped only after four characters of a nine-character line. So "abcd-efgh" and
  // "abcdefgh" both give "ABCD-EFGH", while "abcde-fgh" is rejected at its dash and "abcd--fgh"
  // ends with seven characters and fails the length check.
  std::string code;
  for (char c : line) {
    if (c == '-' && code.size() == 4 && line.size() == 9) continue;
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (code.size() != 8) return std::nullopt;
  return code.substr(0, 4) + "-" + code.substr(4);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A contact by its first name ("alice") or number.
std::shared_ptr<SimContact> FindContact(ConsoleContacts& contacts, const std::string& name) {
  const std::string wanted = Lower(name);
  for (const auto& c : contacts.contacts) {
    // Without a space, find gives npos and substr keeps the whole name. First names compare
    // without regard to case, the number exactly, and the first match in list order wins.
    const std::string first = Lower(c->push_name().substr(0, c->push_name().find(' ')));
    if (first == wanted || c->jid().User == name) return c;
  }
  return nullptr;
}

// kGarbled: a one-to-one text whose ciphertext the network damaged; the contact answers the client's retry receipt.
enum class WriteKind { kDirect, kGroup, kOwnPhone, kGarbled };

// Builds one stanza for the chosen kind and hands it to the mailbox. Setup problems (no contacts,
// no client, unknown name) return before anything is built, so they leave the contact state
// untouched.
Status Write(NodeRouter& router, const PairSuccessOptions& options, ConsoleContacts& contacts, WriteKind kind,
             const std::string& name, const WAWebProtobufsE2E::Message& message) {
  if (contacts.prekeys == nullptr || !contacts.mailbox) return Fail(Error::New("no contacts on this console"));
  if (!router.Current()) return Fail(Error::New("no client connected"));
  std::shared_ptr<SimContact> contact = FindContact(contacts, name);
  if (!contact) return Fail(Errorf("no contact %q", name));
  SimWriter writer(*contacts.prekeys, options.device_jid);
  Result<binary::Node> stanza = Fail(Error::New("no stanza"));
  if (kind == WriteKind::kOwnPhone) {
    if (!contacts.own_phone) return Fail(Error::New("no own phone on this console"));
    stanza = writer.FromOwnPhone(*contacts.own_phone, contact->jid(), message);
  } else if (kind == WriteKind::kGroup) {
    // insert reports whether this contact is new to the set, and Group is told so through first.
    // If building the stanza fails, the entry is taken out again, so the next attempt still counts
    // as the first.
    const bool first = contacts.sent_group_key.insert(contact->jid().String()).second;
    stanza = writer.Group(*contact, *types::ParseJID(kConsoleGroup), message, first);
    if (!stanza && first) contacts.sent_group_key.erase(contact->jid().String());
  } else {
    WriteOptions write;
    if (kind == WriteKind::kGarbled) write.fault = StanzaFault::kCorruptCiphertext;
    stanza = writer.Direct(*contact, message, write);
    // Remembered before Deliver runs below, so the record exists by the time the client can react
    // to the stanza.
    if (stanza && contacts.echo) contacts.echo->Remember(contact, *stanza, message);
  }
  if (!stanza) return Fail(stanza.error());
  // Keeps just the latest id for each contact, and only for plain direct messages; group,
  // own-phone and garbled ones leave it alone.
  if (kind == WriteKind::kDirect) contacts.last_written[contact->jid().String()] = AttrText(*stanza, "id");
  return contacts.mailbox->Deliver(*stanza);
}

}  // namespace

Status WriteFromContact(NodeRouter& router, const PairSuccessOptions& options, ConsoleContacts& contacts,
                        const std::string& name, const WAWebProtobufsE2E::Message& message, bool in_group) {
  return Write(router, options, contacts, in_group ? WriteKind::kGroup : WriteKind::kDirect, name, message);
}

namespace {

// Each optional block is printed under the same condition that lets HandleConsoleLine use its
// handler, so the help lists what this console accepts. Keep the two in step when adding a
// handler.
void Help(std::ostream& out, ConsoleContacts* contacts) {
  out << "phone: paste a QR text or type the pairing code to link the connected client;\n"
         "phone: \"write alice TEXT\" and \"group bob TEXT\" make a contact write to it, \"mine alice TEXT\" is "
         "typed on this phone; \"garbled alice TEXT\" arrives damaged and is sent again when the client asks; "
         "\"quit\" ends";
  if (contacts != nullptr && contacts->sync != nullptr) out << "\n" << kSyncConsoleHelp;
  if (contacts != nullptr) out << "\n" << kExtrasConsoleHelp;
  out << std::endl;
  if (contacts != nullptr && contacts->media) out << kMediaConsoleHelp << std::endl;
  if (contacts != nullptr && contacts->echo) EchoHelp(out);
}

}  // namespace

// Returns false only for "quit"; failures are printed and the console goes on. The order matters:
// the QR step at the end accepts any text, so a new command must be handled before it.
bool HandleConsoleLine(NodeRouter& router, SimPhone& phone, const PairSuccessOptions& options, std::string_view raw,
                       std::ostream& out, ConsoleContacts* contacts) {
  std::string line = Trimmed(raw);
  if (line == "quit") return false;
  if (line.empty()) return true;
  if (line == "help") {
    Help(out, contacts);
    return true;
  }
  // A handler that returns true has consumed the line. One that returns false passes it on to the
  // next, so earlier handlers win when two know the same word.
  if (contacts != nullptr && contacts->sync != nullptr && HandleSyncConsoleLine(*contacts->sync, line, out)) {
    return true;
  }
  if (contacts != nullptr && contacts->echo && HandleEchoLine(*contacts->echo, line, out)) return true;
  if (contacts != nullptr && contacts->media && HandleMediaConsoleLine(router, options, *contacts, line, out)) {
    return true;
  }
  if (contacts != nullptr && HandleExtrasConsoleLine(router, options, *contacts, line, out)) return true;
  std::istringstream words(line);
  std::string command;
  words >> command;
  // Without contacts these words are no commands, and the line falls through to the linking steps.
  if ((command == "write" || command == "group" || command == "mine" || command == "garbled") && contacts != nullptr) {
    std::string name;
    words >> name;
    std::string text;
    // Takes the rest of the line, including the space after the name, which Trimmed then removes.
    // Spaces inside the text survive: "write alice hi  there" sends "hi  there".
    std::getline(words, text);
    text = Trimmed(text);
    if (name.empty() || text.empty()) {
      out << "phone: usage: " << command << " NAME TEXT" << std::endl;
      return true;
    }
    const WriteKind kind = command == "group"     ? WriteKind::kGroup
                           : command == "mine"    ? WriteKind::kOwnPhone
                           : command == "garbled" ? WriteKind::kGarbled
                                                  : WriteKind::kDirect;
    auto st = Write(router, options, *contacts, kind, name, TextMessage(text));
    std::string done = kind == WriteKind::kGroup      ? name + " wrote in " + std::string(kConsoleGroup)
                       : kind == WriteKind::kOwnPhone ? "you wrote to " + name
                                                      : name + " wrote";
    out << "phone: " << (st ? done : st.error().Message()) << std::endl;
    return true;
  }
  // Any eight letters or digits pass as a code, so this has to come after the commands and before
  // the QR step.
  if (auto code = AsPairingCode(line)) {
    Status st = contacts != nullptr && contacts->code_phone
                    ? ApprovePairingCode(router, *contacts->code_phone, *code, options, contacts->code_wait)
                    : Fail(Error::New("this phone does not take pairing codes"));
    out << (st ? std::string("phone: linked ") + options.device_jid.String() : "phone: " + st.error().Message())
        << std::endl;
    return true;
  }
  // The last resort: a mistyped command ends up here too, and the user sees the reason why it
  // failed as a QR text.
  auto st = ApproveQRText(router, phone, line, options);
  out << (st ? std::string("phone: linked ") + options.device_jid.String() : "phone: " + st.error().Message())
      << std::endl;
  return true;
}

namespace {

void Greet(std::ostream& out) {
  out << "phone: paste a QR text or type the pairing code to link the connected client (\"help\" lists the "
         "commands, \"quit\" ends)"
      << std::endl;
}

}  // namespace

// Links the current client in one blocking call, and each step returns its own error. Only a
// client that sent a registration payload can be linked.
Status ApproveQRText(NodeRouter& router, SimPhone& phone, std::string_view text, const PairSuccessOptions& options) {
  auto conn = router.Current();
  if (!conn) return Fail(Error::New("no client connected"));
  PayloadReport payload = conn->payload();
  if (payload.kind != PayloadReport::Kind::kRegistration)
    return Fail(Error::New("the connected client is already linked"));
  auto companion = phone.ScanQR(text, conn->client_static(), payload.identity_key);
  if (!companion) return Fail(companion.error());
  // Static, so ids differ across calls. That matters because WaitFor searches the whole
  // transcript: with a repeated id, the answer to an earlier link would satisfy this wait at once.
  static std::atomic<int> counter{0};
  std::string id = "phone-pair-" + std::to_string(++counter);
  auto request = phone.PairSuccess(*companion, options, id);
  if (!request) return Fail(request.error());
  if (auto st = router.Push(*request); !st) return st;
  auto answers =
      router.transcript().WaitFor(Direction::kFromClient, NodeMatch{"iq", "", "", "", id}, 1, std::chrono::seconds(10));
  if (!answers || answers->empty()) return Fail(Error::New("the client did not answer pair-success"));
  if (auto st = phone.CheckPairDeviceSign(answers->front().node, *companion); !st) return st;
  // Reached only when the signature check has passed, so a client with a bad answer does not get
  // the 515.
  return router.SendStreamError("515");
}

// Works in two rounds: push the notification for the entered code and wait for the client to
// finish, then send pair-success as the QR path does. phone.mu is taken for short spans only and
// never held while pushing, sleeping or waiting, so that another thread can take it to set
// phone.finished.
Status ApprovePairingCode(NodeRouter& router, CodePairingPhone& phone, std::string_view code,
                          const PairSuccessOptions& options, std::chrono::milliseconds wait) {
  auto conn = router.Current();
  if (!conn) return Fail(Error::New("no client connected"));
  binary::Node notification;
  {
    std::lock_guard<std::mutex> g(phone.mu);
    if (phone.phone.pending_ref().empty()) return Fail(Error::New("the client has not asked for a pairing code"));
    // Cleared before the code is entered, so that the loop below cannot pick up the companion of
    // an earlier pairing.
    phone.finished.reset();
    auto n = phone.phone.EnterCode(code);
    if (!n) return Fail(n.error());
    notification = *n;
  }
  if (auto st = router.Push(notification); !st) return st;
  std::optional<ScannedCompanion> companion;
  // The steady clock keeps the deadline independent of changes to the wall clock. finished is
  // polled every 20 ms; with a wait of zero the loop does not run at all and the call reports
  // failure.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!companion && std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> g(phone.mu);
      companion = phone.finished;
    }
    if (!companion) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!companion) return Fail(Error::New("the client did not finish code pairing (wrong code?)"));
  // This counter is separate from the QR one, and the different id prefix keeps the two from
  // clashing in the transcript.
  static std::atomic<int> counter{0};
  std::string id = "phone-code-pair-" + std::to_string(++counter);
  binary::Node request;
  {
    std::lock_guard<std::mutex> g(phone.mu);
    auto built = phone.phone.PairSuccess(*companion, options, id);
    if (!built) return Fail(built.error());
    request = *built;
  }
  if (auto st = router.Push(request); !st) return st;
  auto answers =
      router.transcript().WaitFor(Direction::kFromClient, NodeMatch{"iq", "", "", "", id}, 1, std::chrono::seconds(10));
  if (!answers || answers->empty()) return Fail(Error::New("the client did not answer pair-success"));
  {
    std::lock_guard<std::mutex> g(phone.mu);
    if (auto st = phone.phone.CheckPairDeviceSign(answers->front().node, *companion); !st) return st;
  }
  return router.SendStreamError("515");
}

// Blocks in getline, so it ends only at the end of input or on "quit". A last line without a
// newline is still handled.
void RunConsolePhone(NodeRouter& router, SimPhone& phone, const PairSuccessOptions& options, std::istream& in,
                     std::ostream& out, ConsoleContacts* contacts) {
  Greet(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!HandleConsoleLine(router, phone, options, line, out, contacts)) break;
  }
}

// Reads the descriptor directly instead of through a stream, so that a cancelled ctx can end the
// loop while no input arrives. A line may span several reads; pending and overlong carry its state
// from one to the next.
void RunConsolePhoneOnFd(const Context& ctx, NodeRouter& router, SimPhone& phone, const PairSuccessOptions& options,
                         int fd, std::ostream& out, ConsoleContacts* contacts) {
  Greet(out);
  std::string pending;
  bool overlong = false;
  char buf[1024];
  while (!ctx.Done()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout bounds how long an idle console takes to notice that ctx is done.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (ready == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // At end of input or on a read error, an unterminated last line is still handled. Its result
    // does not matter, since the loop ends either way.
    if (n <= 0) {
      if (!pending.empty() && !overlong) HandleConsoleLine(router, phone, options, pending, out, contacts);
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        // Caps the memory one line can take. A line of exactly 4096 characters passes; with 5000,
        // the first 4096 are kept, the rest are dropped and overlong is set.
        if (pending.size() < kMaxLine) {
          pending += buf[i];
        } else {
          overlong = true;
        }
        continue;
      }
      // An overlong line is refused as a whole at its newline, so its kept beginning is never run
      // as a command.
      if (overlong) {
        out << "phone: line too long for a QR text" << std::endl;
      } else if (!HandleConsoleLine(router, phone, options, pending, out, contacts)) {
        // After "quit", whatever follows in buf is dropped.
        return;
      }
      pending.clear();
      overlong = false;
    }
  }
}

}  // namespace kestrel::sim
