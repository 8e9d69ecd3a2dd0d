// A full sync of one collection of 10 000 mutations through the processor
// (verify, decrypt, LTHash, and the MAC rows written to an SQLite file), as a
// ratio to the raw crypto of the same mutations in the same run (content
// HMAC-SHA512, AES-256-CBC decryption, index HMAC-SHA256 and the LTHash
// expansion and addition of each value MAC): counter "x_raw".
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "base/logger.h"
#include "protocol/appstate/lthash.h"
#include "protocol/appstate/processor.h"
#include "store/container.h"
#include "store/sqlite_database.h"
#include "tests/service/appstate/syncd_codec.h"

namespace kestrel::appstate {
namespace {

constexpr int kMutations = 10000;
const std::string kKeyID = "\x00\x01";

struct World {
  std::string dir;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  Bytes key_data = Bytes(32, 0x42);
  PatchList list;
};

World& TheWorld() {
  static World* w = [] {
    auto* w = new World;
    char tmpl[] = "/tmp/kestrel-appstate-bench-XXXXXX";
    w->dir = mkdtemp(tmpl);
    std::atexit([] { std::filesystem::remove_all(TheWorld().dir); });
    auto db = store::SqliteDatabase::Open("file:" + w->dir + "/store.db?_pragma=foreign_keys(1)");
    if (!db) std::abort();
    auto c = store::Container::NewWithDB(*db, "sqlite3", NewNoopLogger());
    if (!c || !(*c)->Upgrade(Context())) std::abort();
    w->container = *c;
    w->device = w->container->NewDevice();
    w->device->ID = *types::ParseJID("15551230000:7@s.whatsapp.net");
    w->device->Account.set_details("details");
    w->device->Account.set_accountsignature(std::string(64, 'a'));
    w->device->Account.set_accountsignaturekey(std::string(32, 'k'));
    w->device->Account.set_devicesignature(std::string(64, 'd'));
    if (!w->device->Save(Context())) std::abort();
    store::AppStateSyncKey key;
    key.Data = w->key_data;
    if (!w->device->AppStateKeys->PutAppStateSyncKey(Context(), AsBytes(kKeyID), key)) std::abort();

    const sim::SyncdKeys keys = sim::ExpandSyncdKeys(w->key_data);
    sim::SimLTHash hash;
    WASyncd::SyncdSnapshot snap;
    snap.mutable_version()->set_version(1);
    snap.mutable_keyid()->set_id(kKeyID);
    for (int i = 0; i < kMutations; i++) {
      WASyncd::SyncActionData data;
      data.set_index("[\"contact\",\"1555" + std::to_string(1000000 + i) + "@s.whatsapp.net\"]");
      data.mutable_value()->set_timestamp(1700000000000 + i);
      data.mutable_value()->mutable_contactaction()->set_fullname("Contact Number " + std::to_string(i));
      data.mutable_value()->mutable_contactaction()->set_firstname("Contact");
      data.set_version(2);
      const std::string plain = data.SerializeAsString();
      Bytes iv(16, static_cast<uint8_t>(i));
      Bytes blob = sim::SealSyncdValue(keys, AsBytes(kKeyID), false, AsBytes(plain), iv);
      Bytes index_mac = sim::SyncdIndexMAC(keys, data.index());
      hash.Add(ByteView(blob).last(32));
      auto* r = snap.add_records();
      r->mutable_index()->set_blob(std::string(index_mac.begin(), index_mac.end()));
      r->mutable_value()->set_blob(std::string(blob.begin(), blob.end()));
      r->mutable_keyid()->set_id(kKeyID);
    }
    Bytes mac = sim::SyncdSnapshotMAC(keys, hash.bytes(), 1, "regular");
    snap.set_mac(std::string(mac.begin(), mac.end()));
    w->list.Name = "regular";
    w->list.Snapshot = std::move(snap);
    return w;
  }();
  return *w;
}

// The crypto alone, with the client's primitives: what the processor cannot do without.
double RawCryptoNs(World& w) {
  auto keys = ExpandAppStateKeys(w.key_data);
  if (!keys) std::abort();
  LTHashValue sum{};
  const auto start = std::chrono::steady_clock::now();
  for (const auto& r : w.list.Snapshot->records()) {
    ByteView blob = AsBytes(r.value().blob());
    ByteView content = blob.first(blob.size() - 32);
    Bytes mac_input;
    mac_input.push_back(1);
    mac_input.insert(mac_input.end(), kKeyID.begin(), kKeyID.end());
    mac_input.insert(mac_input.end(), content.begin(), content.end());
    for (int s = 56; s >= 0; s -= 8) mac_input.push_back(static_cast<uint8_t>((kKeyID.size() + 1) >> s));
    auto content_mac = crypto::HmacSha512(keys->ValueMAC, mac_input);
    auto plain = crypto::AesCbcDecrypt(keys->ValueEncryption, content.first(16), content.subspan(16));
    if (!content_mac || !plain) std::abort();
    WASyncd::SyncActionData data;
    data.ParseFromArray(plain->data(), static_cast<int>(plain->size()));
    auto index_mac = crypto::HmacSha256(keys->Index, AsBytes(data.index()));
    if (!index_mac) std::abort();
    if (!LTHashSubtractThenAdd(sum, {}, {Bytes(blob.end() - 32, blob.end())})) std::abort();
    benchmark::DoNotOptimize(sum);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_FullSync10000Mutations(benchmark::State& state) {
  World& w = TheWorld();
  double sync_ns = 0, raw_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!w.device->AppState->DeleteAppStateVersion(Context(), "regular")) std::abort();
    Processor proc(w.device, NewNoopLogger());
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto r = proc.DecodePatches(Context(), w.list, HashState{}, true);
    sync_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (r.Err || r.Mutations.size() != kMutations) std::abort();
    state.PauseTiming();
    raw_ns += RawCryptoNs(w);
    state.ResumeTiming();
  }
  state.counters["x_raw"] = raw_ns > 0 ? sync_ns / raw_ns : 0;
}
BENCHMARK(BM_FullSync10000Mutations)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kestrel::appstate

BENCHMARK_MAIN();
