// Collection responses, snapshots, patches and recovery blobs from a hostile
// server: the input is one patch (or, by the first byte, a snapshot served as
// the downloaded blob) decoded with and without MAC checks, against an
// in-memory store that holds the key the records name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/logger.h"
#include "protocol/appstate/processor.h"
#include "store/container.h"
#include "store/sqlite_database.h"

using namespace kestrel;
using namespace kestrel::appstate;

namespace {

std::shared_ptr<store::Device> FuzzDevice() {
  static std::shared_ptr<store::Device> device = [] {
    auto db = store::SqliteDatabase::Open("file:appstate_fuzz?mode=memory&cache=shared&_pragma=foreign_keys(1)");
    if (!db) abort();
    auto c = store::Container::NewWithDB(*db, "sqlite3", NewNoopLogger());
    if (!c || !(*c)->Upgrade(Context())) abort();
    static std::shared_ptr<store::Container> container = *c;
    auto d = container->NewDevice();
    d->ID = *types::ParseJID("15551230000:7@s.whatsapp.net");
    d->Account.set_details("details");
    d->Account.set_accountsignature(std::string(64, 'a'));
    d->Account.set_accountsignaturekey(std::string(32, 'k'));
    d->Account.set_devicesignature(std::string(64, 'd'));
    if (!d->Save(Context())) abort();
    store::AppStateSyncKey key;
    key.Data = Bytes(32, 0x42);
    // The key id most fuzzed records will name: one byte 0x01, or none at all.
    if (!d->AppStateKeys->PutAppStateSyncKey(Context(), Bytes{0x01}, key)) abort();
    if (!d->AppStateKeys->PutAppStateSyncKey(Context(), Bytes{}, key)) abort();
    return d;
  }();
  return device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  Bytes body(data + 1, data + size);

  binary::Node collection{"collection", {{"name", std::string("regular")}}, {}};
  binary::Nodes children;
  if (mode & 1) {
    // The blob reference is irrelevant: the downloader hands out the fuzzed bytes as the snapshot.
    children.push_back(binary::Node{"snapshot", {}, Bytes{}});
  } else {
    children.push_back(binary::Node{"patches", {}, binary::Nodes{binary::Node{"patch", {}, body}}});
  }
  collection.Content = std::move(children);
  BlobDownloader download = [&](const Context&, const WASyncd::ExternalBlobReference&) -> Result<Bytes> {
    return body;
  };
  auto list = ParsePatchList(Context(), collection, download);
  if (list) {
    Processor proc(FuzzDevice(), NewNoopLogger());
    (void)proc.GetMissingKeyIDs(Context(), *list);
    auto r = proc.DecodePatches(Context(), *list, HashState{}, (mode & 2) != 0);
    if (r.Err && r.State.Version != 0) abort();  // a failed lone patch or snapshot stores nothing
    (void)FuzzDevice()->AppState->DeleteAppStateVersion(Context(), "regular");
  }
  auto recovery = ParseRecovery(body, (mode & 4) != 0);
  if (recovery) {
    Processor proc(FuzzDevice(), NewNoopLogger());
    (void)proc.ProcessRecovery(Context(), *recovery);
  }
  return 0;
}
