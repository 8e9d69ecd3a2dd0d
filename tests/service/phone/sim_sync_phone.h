// The phone's side of app-state sync: the account's collections on the service's app-state server (the own push name
// in the settings, the address book, chat settings), a media host for their snapshots, the key share that the phone
// sends a companion after it logged in for the first time, the answer to the companion's key requests, and the
// changes a person makes on the phone, each pushed as a "server_sync" notification.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "tests/service/appstate/appstate_server.h"
#include "tests/service/media/media_conn_answer.h"
#include "tests/service/media/media_server.h"
#include "tests/service/node/node_router.h"
#include "tests/service/phone/prekey_server.h"
#include "tests/service/phone/sim_contact.h"
#include "tests/service/phone/sim_mailbox.h"

namespace kestrel {
class TaskGroup;
}

namespace kestrel::sim {

// One entry of the phone's address book; empty names are left out of the contact action.
struct SimAddressBookEntry {
  std::string number;
  std::string full_name;
  std::string first_name;
};

// Alice with both names, Carol with a first name only, and 15550005555 saved without a name.
std::vector<SimAddressBookEntry> DefaultAddressBook();

struct SimSyncPhoneOptions {
  std::string own_push_name = "Sim User";
  std::string own_lid_user = "100000000000001";  // the account's LID, under which the companion writes to the phone
  std::vector<SimAddressBookEntry> address_book = DefaultAddressBook();
};

class SimSyncPhone {
 public:
  // own_phone: device 0 of the account, which writes the key shares. The router, the prekeys and the mailbox must
  // outlive the phone's answers and tasks.
  static Result<std::unique_ptr<SimSyncPhone>> Start(NodeRouter& router, PreKeyServer& prekeys,
                                                     std::shared_ptr<SimContact> own_phone,
                                                     std::shared_ptr<SimMailbox> mailbox,
                                                     SimSyncPhoneOptions options = {});
  ~SimSyncPhone();
  SimSyncPhone(const SimSyncPhone&) = delete;
  SimSyncPhone& operator=(const SimSyncPhone&) = delete;

  // The CA of the media host, for the client's trust anchors.
  const std::string& ca_pem() const { return tls_.ca_pem; }
  AppStateServer& server() { return *server_; }
  // The media host its media connection answer names.
  MediaServer& media() { return *media_; }

  // After every login of a companion that has not had them yet, shares the keys (all but withheld ones) with it;
  // answers its key requests. Runs in tasks.
  void Run(TaskGroup& tasks);
  // The keys shared so far with a companion (its "N:D@s.whatsapp.net" text), in names.
  std::vector<std::string> SharedWith(const std::string& companion) const;
  // Key ids the companions asked for, in lower-case hex, in order.
  std::vector<std::string> KeyRequests() const;
  // What the companions' key requests got wrong, and the app-state server's complaints.
  std::vector<std::string> Violations() const;

  // The changes after this one are encrypted with a new key that the phone shares only when asked.
  void WithholdNextKey();
  // Phone-side changes, each one patch and a "server_sync" notification. Contacts and chats are numbers or full
  // addresses.
  Status RenameContact(const std::string& contact, const std::string& full_name);
  Status Mute(const std::string& chat, bool muted);
  Status Pin(const std::string& chat, bool pinned);
  Status Archive(const std::string& chat, bool archived);

 private:
  SimSyncPhone(NodeRouter& router, PreKeyServer& prekeys, std::shared_ptr<SimContact> own_phone,
               std::shared_ptr<SimMailbox> mailbox);
  Status Fill(const SimSyncPhoneOptions& options);
  Status Change(const std::string& collection, std::vector<std::string> index, WASyncd::SyncActionValue value);
  Status ShareKeys(const types::JID& companion, const std::vector<std::string>& names);
  void ShareAfterLogins(const Context& ctx);
  void AnswerKeyRequests(const Context& ctx);
  std::optional<binary::Node> AnswerPeer(const binary::Node& stanza);

  NodeRouter& router_;
  PreKeyServer& prekeys_;
  std::shared_ptr<SimContact> own_phone_;
  std::shared_ptr<SimMailbox> mailbox_;
  TestTls tls_;
  std::unique_ptr<MediaServer> media_;
  std::shared_ptr<MediaConnScript> media_conn_;
  std::unique_ptr<AppStateServer> server_;

  struct KeyRequest {
    types::JID companion;
    std::vector<std::string> names;
  };
  Channel<KeyRequest> requests_{64};

  mutable std::mutex mu_;
  std::map<std::string, std::string> key_names_;  // lower-case hex id -> name
  std::set<std::string> withheld_;
  std::string current_key_;  // patches are encrypted with it
  std::map<std::string, std::vector<std::string>> shared_;
  std::vector<std::string> key_requests_;
  std::vector<std::string> violations_;
};

// The console's phone-side changes: "rename NUMBER NAME", "mute CHAT on|off", "pin CHAT on|off",
// "archive CHAT on|off", "withhold-key". False when the line is none of them.
bool HandleSyncConsoleLine(SimSyncPhone& phone, const std::string& line, std::ostream& out);
// Their lines of the console's help.
extern const char* const kSyncConsoleHelp;

}  // namespace kestrel::sim
