// Fixture of the session-host tests: the headless libpurple host with the real plugin (test build), against the
// simulated service and its phone on 127.0.0.1. The plugin finds the service through the test-build environment,
// which each test sets before it logs in.
//
// The service and the store access run in a helper process (sim_driver.cpp says why) that this fixture starts for
// each test and talks to by lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "case_names.h"
#include "purple_host.h"
#include "sim_process.h"

namespace kestrel::testing {

// The account's user name: the phone number's address.
inline constexpr char kUser[] = "15550001111@s.whatsapp.net";
inline constexpr char kLinkedDevice[] = "15550001111:7@s.whatsapp.net";

// The service's view of its latest connection.
struct ServiceConnection {
  int count = 0;     // established connections so far
  std::string kind;  // "registration", "login", "other" or "none"
  uint64_t username = 0;
  uint32_t device = 0;
  std::string history_sync_fields;  // "1,2,3", or "-" when the record is absent
};

struct StoredDevice {
  uint32_t registration_id = 0;
  std::string push_name;
};

class SimHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new account of the protocol whose device store is a database file of this test alone.
  PurpleAccount* NewAccount(const std::string& username = kUser, std::map<std::string, Setting> settings = {});
  void Connect(PurpleAccount* account) { host_->Connect(account); }
  // Disconnects the account (the plugin's close runs synchronously in it).
  void Disconnect(PurpleAccount* account);

  // The first field request of the account that carries QR data, after waiting for it.
  const FieldRequest* WaitForLinkingDialog(PurpleAccount* account);
  // The phone scans the QR text, signs the client in as `device` and asks it to log in again, as a person at the
  // simulator's console would.
  bool Approve(const std::string& qr_text, const std::string& device = kLinkedDevice);
  // Links a new account through its dialog and waits until the client logged in with its new device.
  void Link(PurpleAccount* account);
  // A linked device put straight into the store; with an account, its credentials name the device.
  void SeedLinkedDevice(PurpleAccount* account, const std::string& device = kLinkedDevice,
                        const std::string& push_name = "Sim User");
  // Connects an account with a linked device and waits for the connected state.
  void ConnectLinked(PurpleAccount* account);

  // From now on the phone syncs app state with the account's devices (its keys, the own push name, the address
  // book); the plugin trusts its media host.
  void EnableSync();
  // Runs the plugin action with this label on the account's connection, as a UI menu would.
  bool RunAction(PurpleAccount* account, const std::string& label);
  const std::string& database_file() const { return database_file_; }

  // The simulated service and the store, through the helper. Each fails the test when the helper answers an error.
  ServiceConnection Current();
  std::optional<StoredDevice> Device(const std::string& jid);
  std::vector<std::string> Devices();
  void SetPushName(const std::string& jid, const std::string& name);
  void MapLID(const std::string& lid, const std::string& pn);
  // Sends a command to the helper and returns its answer, running the main loop meanwhile; nullopt on "error".
  std::optional<std::string> Sim(const std::string& command);
  // A line typed into the simulator's phone ("write alice TEXT", ...), repeated until a contact wrote (15 s at
  // most): the contacts can write once the client's prekeys are uploaded.
  void Phone(const std::string& line);

  bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return host_->PumpUntil(condition, limit);
  }
  std::optional<DisconnectReport> DisconnectOf(PurpleAccount* account) const;
  bool WaitForDisconnect(PurpleAccount* account) {
    return PumpUntil([&] { return DisconnectOf(account).has_value(); });
  }
  bool WaitForConnected(PurpleAccount* account);
  // Waits until the service has seen n connections and the latest is of this kind.
  bool WaitForConnection(int n, const std::string& kind);
  std::string AccountString(PurpleAccount* account, const char* key) const;

  PurpleHost* host_ = nullptr;
  std::string sim_error_;  // the helper's last error text

 private:
  std::string database_file_;
  std::unique_ptr<SimProcess> sim_;
};

}  // namespace kestrel::testing
