// The real client of a fuzz target: on an SQLite store in a temporary folder,
// a paired device, never connected, and optionally every module installed as
// the session installs them. Made once per process and kept.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/logger.h"
#include "protocol/appstate/app_state_sync.h"
#include "protocol/core/client.h"
#include "protocol/core/pairing/client_adapter.h"
#include "protocol/e2e/client_binding.h"
#include "protocol/groups/groups.h"
#include "protocol/history/install.h"
#include "protocol/media/client_adapter.h"
#include "protocol/receipts/receipts.h"
#include "protocol/receive/receiver.h"
#include "protocol/send/sender.h"
#include "protocol/social/users_adapter.h"
#include "store/container.h"
#include "store/sqlite_database.h"

namespace kestrel::fuzzworld {

// NewWorld opens the database, brings its schema up to date, saves one device and builds the
// client on it, leaving users, receiver and history null. InstallAll then installs the modules on
// that client and fills those three pointers, so a target that needs just one module can call
// NewWorld alone and install it itself. Modules that others take as arguments are created first,
// and the protocol message hooks reach the receiver last, once both app state and history have
// added theirs. Setup failures abort.
struct World {
  std::shared_ptr<store::Container> container;
  std::unique_ptr<core::Client> client;
  std::shared_ptr<social::UsersModule> users;
  std::shared_ptr<receive::Receiver> receiver;
  std::shared_ptr<history::HistorySyncModule> history;
};

// A client whose device is paired as 15551230000:7 (LID 100000000000001:7).
inline World NewWorld(const std::string& name) {
  World w;
  // The process id keeps parallel fuzz jobs of the same target on separate databases: name
  // "history" in process 4242 gives kestrel-fuzz-history-4242.
  auto dir = std::filesystem::temp_directory_path() / ("kestrel-fuzz-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto db = store::SqliteDatabase::Open("file:" + (dir / "store.db").string() + "?_pragma=foreign_keys(1)");
  if (!db) std::abort();
  auto c = store::Container::NewWithDB(*db, "sqlite3", NewNoopLogger());
  // Upgrade has to succeed before the device is saved below, as the folder normally starts without
  // a database.
  if (!c || !(*c)->Upgrade(Context())) std::abort();
  w.container = *c;
  auto device = w.container->NewDevice();
  device->ID = *types::ParseJID("15551230000:7@s.whatsapp.net");
  device->LID = *types::ParseJID("100000000000001:7@lid");
  device->Account.set_details("details");
  // Repeated letters give the signatures 64 bytes and the key 32, the sizes of Curve25519
  // signatures and keys; nothing is signed here.
  device->Account.set_accountsignature(std::string(64, 'a'));
  device->Account.set_accountsignaturekey(std::string(32, 'k'));
  device->Account.set_devicesignature(std::string(64, 'd'));
  // The identity and account fields are set before this call, so the stored row and the client
  // built next agree on them.
  if (!device->Save(Context())) std::abort();
  w.client = core::Client::NewClient(device, NewNoopLogger());
  w.client->EnableAutoReconnect = false;
  w.client->SynchronousAck = true;
  return w;
}

// Every module, wired as at login.
inline void InstallAll(World& w) {
  auto& client = *w.client;
  pairing::InstallPairing(client);
  auto prekeys = e2e::InstallPreKeys(client);
  w.users = social::InstallUsers(client);
  auto media = media::InstallMedia(client);
  auto groups = groups::InstallGroups(client);
  w.receiver = receive::InstallReceive(client, prekeys, w.users);
  w.receiver->EnableDecryptedEventBuffer = true;
  auto sender = send::InstallSend(client, prekeys, w.users, groups);
  receipts::InstallReceipts(client, sender, prekeys, groups);
  auto appstate = appstate::InstallAppState(client, media);
  receive::ProtocolMessageHooks hooks;
  // Without an app state module both of its hooks stay unset, while the history hooks are still
  // filled below.
  if (appstate) {
    // The lambda captures its own copy of appstate because it runs after InstallAll has returned
    // and the local is gone.
    hooks.app_state_key_share = [appstate](const Context& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& share) {
      appstate->handleAppStateSyncKeyShare(ctx, share);
    };
    hooks.app_state_recovery = [appstate](const Context& ctx, const std::string& stanza_id,
                                          const receive::PeerDataResults& results) {
      appstate->handleAppStateRecovery(ctx, stanza_id, results);
      // The result is true whatever the handler made of the results.
      return true;
    };
  }
  w.history = history::InstallHistorySync(client, media, w.users);
  w.history->StoreSendingFields = true;
  history::FillProtocolMessageHooks(hooks, w.history);
  history::InstallPhoneRequests(client);
  // The move empties hooks, so any further hook must be added above this line.
  w.receiver->SetProtocolMessageHooks(std::move(hooks));
}

}  // namespace kestrel::fuzzworld
