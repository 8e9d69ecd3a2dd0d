// A headless host in a process of its own, for the tests and the soak run that kill it with SIGKILL: the real plugin
// (test build) against the simulated service that the test-build environment names. Prints "ready", then answers one
// line per command on standard input with "ok [VALUE]" or "error TEXT":
//   connect USER DB CREDENTIALS [KEY=VALUE...]  a new account on the device store DB, linked as CREDENTIALS
//                                               ("-": none, it links); answers once connected or asking to link
//   qr                                          the QR data of the linking dialog, once shown
//   credentials                                 the stored credentials, once linking stored them
//   connected                                   "1" while the account is connected, else "0"
//   wait-connected MS                           "1" once connected within MS milliseconds, else "0"
//   wait-write CONV MS TEXT                     "1" once a write into CONV reads TEXT within MS milliseconds, else "0"
//   count CONV TEXT                             the writes into CONV that read TEXT, after the main loop is idle
//   lines CONV PREFIX                           the writes into CONV that begin with PREFIX, joined by "\x1f"
//   send CONV TEXT                              types TEXT into the IM with CONV and sends it
//   debug TEXT                                  how many of the host's debug lines contain TEXT
//   dump                                        prints the host's debug lines on standard error
//   pump MS                                     runs the main loop for MS milliseconds
//   quit                                        disconnects and ends
// Between commands the main loop does not run: the plugin's records wait in its bridge, as in a host that hangs, so
// that a kill can fall between decrypting a message and showing it. With a file named as the first argument, every
// conversation write is appended to it as "CONVERSATION<TAB>FLAGS<TAB>TEXT" before the answer to the command that
// made it, so that what a killed host had shown is known.
#include <purple.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "purple_host.h"

namespace kestrel::testing {
namespace {

std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

Setting ParseSetting(const std::string& value) {
  if (value == "true") return true;
  if (value == "false") return false;
  char* end = nullptr;
  const long n = std::strtol(value.c_str(), &end, 10);
  if (!value.empty() && end != nullptr && *end == '\0') return static_cast<int>(n);
  return value;
}

class CrashHost {
 public:
  explicit CrashHost(const char* log_path) : host_(PurpleHost::Start(kPluginPath)) {
    host_.SetFieldRequests(true);
    if (log_path != nullptr) log_ = std::fopen(log_path, "a");
  }
  ~CrashHost() {
    // The account closes while the plugin is whole: libpurple's own shutdown at exit comes after its statics.
    host_.Reset();
    if (log_ != nullptr) std::fclose(log_);
  }
  CrashHost(const CrashHost&) = delete;
  CrashHost& operator=(const CrashHost&) = delete;

  std::string Answer(const std::string& line) {
    std::string answer = Run(line);
    if (log_ != nullptr) {
      for (; logged_ < host_.writes.size(); ++logged_) {
        const auto& w = host_.writes[logged_];
        std::fprintf(log_, "%s\t%d\t%s\n", w.conversation.c_str(), static_cast<int>(w.flags), w.message.c_str());
      }
      std::fflush(log_);
    }
    return answer;
  }

 private:
  std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "connect") {
      std::string user, db, credentials;
      in >> user >> db >> credentials;
      std::map<std::string, Setting> settings;
      settings.emplace("database-address", "file:" + db + "?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)");
      for (std::string pair; in >> pair;) {
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) settings[pair.substr(0, eq)] = ParseSetting(pair.substr(eq + 1));
      }
      account_ = host_.CreateAccount(user, settings);
      if (credentials != "-") purple_account_set_string(account_, "credentials", credentials.c_str());
      host_.Connect(account_);
      const bool linking = credentials == "-";
      host_.PumpUntil([&] { return Connected() || Gone() || (linking && Qr() != nullptr); }, kLimit);
      if (Gone()) return "error " + host_.disconnects.back().text;
      return Connected() || linking ? "ok" : "error not connected";
    }
    if (account_ == nullptr) return "error no account (\"connect\" first)";
    if (command == "qr") {
      host_.PumpUntil([&] { return Qr() != nullptr; }, kLimit);
      const FieldRequest* dialog = Qr();
      return dialog != nullptr ? "ok " + dialog->strings.at("qr_data") : "error no linking dialog";
    }
    if (command == "credentials") {
      host_.PumpUntil([&] { return !Credentials().empty(); }, kLimit);
      return Credentials().empty() ? "error no credentials" : "ok " + Credentials();
    }
    if (command == "connected") return std::string("ok ") + (Connected() ? "1" : "0");
    if (command == "wait-connected") {
      int ms = 0;
      in >> ms;
      host_.PumpUntil([&] { return Connected() || Gone(); }, std::chrono::milliseconds(ms));
      return std::string("ok ") + (Connected() ? "1" : "0");
    }
    if (command == "wait-write") {
      std::string conversation;
      int ms = 0;
      in >> conversation >> ms;
      const std::string text = Rest(in);
      const bool seen = host_.PumpUntil([&] { return Count(conversation, text) > 0; }, std::chrono::milliseconds(ms));
      return std::string("ok ") + (seen ? "1" : "0");
    }
    if (command == "count") {
      std::string conversation;
      in >> conversation;
      const std::string text = Rest(in);
      host_.Drain();
      return "ok " + std::to_string(Count(conversation, text));
    }
    if (command == "lines") {
      std::string conversation;
      in >> conversation;
      const std::string prefix = Rest(in);
      host_.Drain();
      std::string out;
      for (const auto& w : host_.WritesTo(conversation)) {
        if (w.message.rfind(prefix, 0) != 0) continue;
        if (!out.empty()) out += '\x1f';
        out += w.message;
      }
      return "ok " + out;
    }
    if (command == "send") {
      std::string conversation;
      in >> conversation;
      const std::string text = Rest(in);
      PurpleConversation* conv =
          purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, conversation.c_str(), account_);
      if (conv == nullptr) conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, conversation.c_str());
      purple_conv_im_send(PURPLE_CONV_IM(conv), text.c_str());
      return "ok";
    }
    if (command == "debug") {
      const std::string text = Rest(in);
      size_t n = 0;
      for (const auto& line : host_.DebugLines()) n += line.text.find(text) != std::string::npos;
      return "ok " + std::to_string(n);
    }
    if (command == "dump") {
      host_.DumpDebugLines("asked for");
      return "ok";
    }
    if (command == "pump") {
      int ms = 0;
      in >> ms;
      host_.PumpFor(std::chrono::milliseconds(ms));
      return "ok";
    }
    return "error unknown command " + command;
  }

  static constexpr std::chrono::milliseconds kLimit{20000};

  bool Connected() const { return purple_account_is_connected(account_); }
  bool Gone() const {
    for (const auto& report : host_.disconnects) {
      if (report.account == account_) return true;
    }
    return false;
  }
  const FieldRequest* Qr() const {
    for (const auto& request : host_.requests) {
      if (request->account == account_ && request->strings.count("qr_data") != 0 && !request->closed) {
        return request.get();
      }
    }
    return nullptr;
  }
  std::string Credentials() const {
    const char* value = purple_account_get_string(account_, "credentials", nullptr);
    return value != nullptr ? value : "";
  }
  size_t Count(const std::string& conversation, const std::string& text) const {
    size_t n = 0;
    for (const auto& w : host_.WritesTo(conversation)) n += w.message == text;
    return n;
  }

  PurpleHost& host_;
  PurpleAccount* account_ = nullptr;
  std::FILE* log_ = nullptr;
  size_t logged_ = 0;
};

}  // namespace
}  // namespace kestrel::testing

int main(int argc, char** argv) {
  kestrel::testing::CrashHost host(argc > 1 ? argv[1] : nullptr);
  std::cout << "ready host" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    std::cout << host.Answer(line) << std::endl;
  }
  return 0;
}
