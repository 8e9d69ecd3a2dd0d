// A headless libpurple host for tests: the real libpurple core in a temporary user folder, driven by the default GLib
// main context, with UI operations that record what the plugin shows.
#ifndef KESTREL_TESTS_HOST_PURPLE_HOST_H
#define KESTREL_TESTS_HOST_PURPLE_HOST_H

#include <purple.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace kestrel::testing {

// Paths of the modules this build produced.
extern const char kPluginPath[];          // the real plugin
extern const char kHostTestPluginPath[];  // the host layer over the recording session double

struct ConversationWrite {
  PurpleAccount* account = nullptr;
  std::string conversation;
  std::string who;
  std::string message;
  PurpleMessageFlags flags{};
  time_t mtime = 0;
};

// One change of a chat's user list as the conversation UI sees it.
struct ChatUsersChange {
  std::string conversation;
  std::vector<std::string> added;    // in the order given
  std::vector<std::string> removed;
  bool new_arrivals = false;  // added users joined now (else: the list of who is there)
};

struct FieldRequest {
  std::string title, primary, secondary, ok_text, cancel_text;
  PurpleAccount* account = nullptr;
  std::string who;
  void* handle = nullptr;                      // the handle libpurple knows the request by
  std::map<std::string, std::string> strings;  // string fields by id
  std::map<std::string, std::string> labels;   // every field's label by id
  std::map<std::string, size_t> images;        // image fields' sizes by id
  bool closed = false;
};

struct Notification {
  PurpleNotifyMsgType type{};
  std::string title, primary, secondary;
};

struct DisconnectReport {
  PurpleAccount* account = nullptr;
  PurpleConnectionError reason{};
  std::string text;
};

struct DebugLine {
  PurpleDebugLevel level{};
  std::string category;
  std::string text;
};

struct PasswordSignal {
  PurpleAccount* account = nullptr;
  std::string password;
};

using Setting = std::variant<int, bool, std::string>;

class PurpleHost {
 public:
  // Starts libpurple once per process and loads the module at plugin_path (later calls must name the same one).
  // libpurple shuts down at process exit.
  static PurpleHost& Start(const char* plugin_path);

  PurplePlugin* plugin() const { return plugin_; }
  PurplePluginProtocolInfo* protocol() const;

  // A new account of the protocol with the given settings; deleted again by DeleteAccounts.
  PurpleAccount* CreateAccount(const std::string& username, const std::map<std::string, Setting>& settings = {});
  // Enables the account and starts its login.
  void Connect(PurpleAccount* account);
  // Disconnects and deletes every account made with CreateAccount, then forgets all recordings.
  void Reset();

  // Runs the main loop until the condition holds or the timeout passes; returns the condition's last value.
  bool PumpUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Runs the main loop for a short while.
  void PumpFor(std::chrono::milliseconds duration);
  // Dispatches everything the main loop has ready (records bridged so far, zero timeouts, what they schedule) until
  // nothing is left: the sync point of "nothing more happens" checks. False when it still had work at the limit.
  bool Drain(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // The recorded debug lines on standard error; waits that time out print them.
  void DumpDebugLines(const char* why) const;

  // The debug UI prints lines of this level and above (PURPLE_DEBUG_ALL: every line, the default; past
  // PURPLE_DEBUG_FATAL: none), as a debug window's filter does. libpurple's own debug output stays off.
  void SetDebugMinLevel(PurpleDebugLevel level);
  // How often the debug UI was asked whether it prints a line of the category "kestrel" at this level: libpurple
  // asks for every line it is handed while its own output is off, and the plugin asks once per level whenever it
  // takes the debug setting.
  int DebugQueries(PurpleDebugLevel level) const;
  // Whether the request UI offers field requests (BitlBee does not).
  void SetFieldRequests(bool enabled);
  // Presses a button of an open field request, as a UI would: runs its callback, then closes it.
  bool Press(size_t request_index, const std::string& button);
  // Answers the open transfer offer as Finch does: accepts it, picks path in the save dialog, closes the dialog.
  bool SaveOfferedTransfer(const std::string& path);
  // Answers the oldest open file request as Finch's chooser does: with the bare name of path (recording its folder
  // in Finch's preference afterwards), or cancel when path is empty; then closes it, which answers cancel as well.
  // False when none is open.
  bool ChooseFile(const std::string& path);
  size_t OpenFileRequests() const;

  // Recordings. Main thread only, except debug lines.
  std::vector<ConversationWrite> writes;
  std::vector<std::unique_ptr<FieldRequest>> requests;
  std::vector<Notification> notifications;
  std::vector<DisconnectReport> disconnects;
  std::vector<PasswordSignal> password_signals;
  std::vector<PurpleXfer*> transfers;
  std::vector<std::string> blist_updates;
  std::vector<ChatUsersChange> chat_changes;
  std::vector<PurpleAccount*> connected;
  std::vector<DebugLine> DebugLines() const;
  bool HasDebugLine(const std::string& needle) const;
  void AddDebugLine(DebugLine line);

  // Writes into the conversation with the given name.
  std::vector<ConversationWrite> WritesTo(const std::string& conversation) const;

 private:
  PurpleHost() = default;
  void Init(const char* plugin_path);
  void Shutdown();

  std::string plugin_path_;
  std::string user_dir_;
  PurplePlugin* plugin_ = nullptr;
  std::vector<PurpleAccount*> accounts_;
  mutable std::mutex debug_mutex_;
  std::vector<DebugLine> debug_lines_;
};

}  // namespace kestrel::testing

#endif
