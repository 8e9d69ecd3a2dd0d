/*
 * Runs the plugin in a libpurple host against a simulator process that each test starts anew.
 * SetUp names a database file after the test; the plugin gets it through the account settings, the
 * helper through the path in its commands. Commands go through Sim, which sends one line and runs
 * the host's main loop until the answer comes, so plugin callbacks can run inside such a call. A
 * test seeds or links a device before ConnectLinked, and calls EnableSync before the login.
 */
#include "sim_host_test.h"

#include <filesystem>
#include <sstream>

#ifdef __SANITIZE_THREAD__
// GLib is not instrumented and its mutexes are futexes that ThreadSanitizer does not see, so a source that a
// session thread attaches to the main context (the record bridge) looks like a race with the main loop.
extern "C" const char* __tsan_default_suppressions() { return "race:libglib-2.0.so\n"; }
#endif

namespace kestrel::testing {

namespace {

constexpr char kSimDriverPath[] = KESTREL_SESSION_HOST_SIM;

// Parameterized test names contain '/', which would point into another directory. The suffix
// passes through here too: "Suite/0-Case.db" becomes "Suite_0-Case_db".
std::string SafeName(std::string name) {
  for (char& c : name) {
    if (c == '/' || c == '.') c = '_';
  }
  return name;
}

}  // namespace

void SimHostTest::SetUp() {
  host_ = &PurpleHost::Start(kPluginPath);
  host_->SetFieldRequests(true);
  // The simulator waits by running the host's loop, so the plugin keeps working while a command is
  // pending. The lambda reads host_, which must stay valid as long as sim_ is in use.
  sim_ = std::make_unique<SimProcess>([this](const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return host_->PumpUntil(condition, limit);
  });
  // A fatal failure here skips the test body, but TearDown still runs.
  ASSERT_TRUE(sim_->Start(kSimDriverPath)) << sim_->error();

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  database_file_ = (std::filesystem::path(purple_user_dir()) /
                    SafeName(std::string(info->test_suite_name()) + "-" + info->name() + ".db"))
                       .string();
  // The side files go as well, since SQLite could apply a -wal or -journal left by an aborted run
  // to the new database.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(database_file_ + suffix);
}

void SimHostTest::TearDown() {
  unsetenv("KESTREL_TEST_CA_FILE");
  if (host_ != nullptr) {
    host_->Reset();
    host_->SetFieldRequests(true);
  }
  // Last, so that the service is still there while the host is reset.
  sim_.reset();
}

// Must come after SetUp, because starting the simulator without TLS clears KESTREL_TEST_CA_FILE.
// TearDown clears it again, so the next test does not inherit it.
void SimHostTest::EnableSync() {
  const std::string ca_file = database_file_ + ".ca.pem";
  ASSERT_TRUE(Sim("sync " + ca_file)) << sim_error_;
  setenv("KESTREL_TEST_CA_FILE", ca_file.c_str(), 1);
}

bool SimHostTest::RunAction(PurpleAccount* account, const std::string& label) {
  PurplePlugin* plugin = host_->plugin();
  PurpleConnection* gc = purple_account_get_connection(account);
  if (gc == nullptr || plugin->info->actions == nullptr) return false;
  bool ran = false;
  GList* actions = plugin->info->actions(plugin, gc);
  for (GList* it = actions; it != nullptr; it = it->next) {
    auto* action = static_cast<PurplePluginAction*>(it->data);
    // libpurple uses null entries as menu separators.
    if (action == nullptr) continue;
    if (!ran && label == action->label) {
      action->plugin = plugin;
      action->context = gc;
      action->callback(action);
      ran = true;
    }
    // The list owns neither the actions nor their strings, so each action is freed here, also
    // those after the match. With duplicate labels only the first one runs.
    purple_plugin_action_free(action);
  }
  g_list_free(actions);
  return ran;
}

// sim_error_ changes only on failure, so it means something only right after a nullopt.
std::optional<std::string> SimHostTest::Sim(const std::string& command) {
  auto answer = sim_ ? sim_->Command(command) : std::nullopt;
  if (!answer) sim_error_ = sim_ ? sim_->error() : "the simulator is not running";
  return answer;
}

void SimHostTest::Phone(const std::string& line) {
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The limit is checked between attempts; one attempt may itself wait for its answer. The last
  // answer or error becomes the failure text.
  while (std::chrono::steady_clock::now() < until) {
    answer = Sim("phone " + line).value_or(sim_error_);
    if (answer.find("wrote") != std::string::npos) return;
    host_->PumpFor(std::chrono::milliseconds(50));
  }
  FAIL() << "phone: " << answer;
}

PurpleAccount* SimHostTest::NewAccount(const std::string& username, std::map<std::string, Setting> settings) {
  // emplace keeps a database address that the caller passed in. The busy timeout lets the plugin
  // wait up to 3000 ms for a lock, as the helper works on the same file.
  settings.emplace("database-address",
                   "file:" + database_file_ + "?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)");
  std::filesystem::remove(std::filesystem::path(purple_user_dir()) / (username + ".json"));
  return host_->CreateAccount(username, settings);
}

void SimHostTest::Disconnect(PurpleAccount* account) {
  purple_account_set_enabled(account, "kestrel-test", FALSE);
  // Disabling can already have disconnected the account.
  if (!purple_account_is_disconnected(account)) purple_account_disconnect(account);
  // The close joined the session's threads; records still on their way find no connection and are dropped.
  host_->Drain();
}

const FieldRequest* SimHostTest::WaitForLinkingDialog(PurpleAccount* account) {
  const FieldRequest* found = nullptr;
  PumpUntil([&] {
    for (const auto& request : host_->requests) {
      if (request->account == account && request->strings.count("qr_data") != 0) {
        // The request stays owned by the host, so the pointer is good only while the host keeps it
        // in its list.
        found = request.get();
        return true;
      }
    }
    return false;
  });
  return found;
}

bool SimHostTest::Approve(const std::string& qr_text, const std::string& device) {
  return Sim("approve " + device + " " + qr_text).has_value();
}

// The assertions return from this method only; a caller that must not go on checks
// HasFatalFailure().
void SimHostTest::Link(PurpleAccount* account) {
  Connect(account);
  const FieldRequest* dialog = WaitForLinkingDialog(account);
  ASSERT_NE(dialog, nullptr) << "no linking dialog";
  ASSERT_TRUE(Approve(dialog->strings.at("qr_data"))) << sim_error_;
  ASSERT_TRUE(PumpUntil([&] { return !AccountString(account, "credentials").empty(); })) << "no credentials stored";
  // The simulator is new for each test, so the registration is connection 1 and the login with the
  // new device is connection 2.
  ASSERT_TRUE(WaitForConnection(2, "login")) << "the client did not log in with its new device";
}

// Credentials have the form "device|registration id", with the id exactly as the helper answered
// it. Without an account only the store changes.
void SimHostTest::SeedLinkedDevice(PurpleAccount* account, const std::string& device, const std::string& push_name) {
  auto registration_id = Sim("seed " + database_file_ + " " + device + " " + push_name);
  ASSERT_TRUE(registration_id) << sim_error_;
  if (account != nullptr) {
    purple_account_set_string(account, "credentials", (device + "|" + *registration_id).c_str());
  }
}

void SimHostTest::ConnectLinked(PurpleAccount* account) {
  Connect(account);
  ASSERT_TRUE(WaitForConnected(account)) << "not connected; disconnect: "
                                         << (DisconnectOf(account) ? DisconnectOf(account)->text : "none");
}

// Reads blank-separated fields in a fixed order: "2 login 15550001111 7 1,2,3" gives count 2, kind
// "login", device 7 and the fields "1,2,3". Without an answer the defaults remain, so count is 0.
ServiceConnection SimHostTest::Current() {
  ServiceConnection out;
  auto answer = Sim("current");
  EXPECT_TRUE(answer) << sim_error_;
  if (answer) {
    std::istringstream in(*answer);
    in >> out.count >> out.kind >> out.username >> out.device >> out.history_sync_fields;
  }
  return out;
}

std::optional<StoredDevice> SimHostTest::Device(const std::string& jid) {
  auto answer = Sim("device " + database_file_ + " " + jid);
  EXPECT_TRUE(answer) << sim_error_;
  if (!answer || *answer == "none") return std::nullopt;
  StoredDevice device;
  // The id is hexadecimal and ends at the first blank; the rest is the push name, blanks included.
  // "1f4 Sim User" gives 500 and "Sim User", while "1f4" leaves the name empty.
  const size_t blank = answer->find(' ');
  device.registration_id = static_cast<uint32_t>(std::stoul(answer->substr(0, blank), nullptr, 16));
  if (blank != std::string::npos) device.push_name = answer->substr(blank + 1);
  return device;
}

std::vector<std::string> SimHostTest::Devices() {
  auto answer = Sim("devices " + database_file_);
  EXPECT_TRUE(answer) << sim_error_;
  std::vector<std::string> out;
  std::istringstream in(answer.value_or(""));
  for (std::string jid; in >> jid;) out.push_back(jid);
  return out;
}

void SimHostTest::SetPushName(const std::string& jid, const std::string& name) {
  EXPECT_TRUE(Sim("set-push-name " + database_file_ + " " + jid + " " + name)) << sim_error_;
}

void SimHostTest::MapLID(const std::string& lid, const std::string& pn) {
  EXPECT_TRUE(Sim("lid " + database_file_ + " " + lid + " " + pn)) << sim_error_;
}

std::optional<DisconnectReport> SimHostTest::DisconnectOf(PurpleAccount* account) const {
  for (const auto& report : host_->disconnects) {
    if (report.account == account) return report;
  }
  return std::nullopt;
}

bool SimHostTest::WaitForConnected(PurpleAccount* account) {
  // A disconnect report also ends the wait, so a refused login fails at once instead of after the
  // full limit. The second check tells the two outcomes apart.
  return PumpUntil([&] { return purple_account_is_connected(account) || DisconnectOf(account).has_value(); }) &&
         purple_account_is_connected(account);
}

bool SimHostTest::WaitForConnection(int n, const std::string& kind) {
  return PumpUntil([&] {
    // Each check is a command of its own and runs the main loop again inside this wait. The count
    // is compared with >=, because further connections may come between two checks.
    ServiceConnection c = Current();
    return c.count >= n && c.kind == kind;
  });
}

std::string SimHostTest::AccountString(PurpleAccount* account, const char* key) const {
  const char* value = purple_account_get_string(account, key, nullptr);
  return value != nullptr ? value : "";
}

}  // namespace kestrel::testing
