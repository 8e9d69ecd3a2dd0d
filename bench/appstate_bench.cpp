// A full sync of one collection of 10 000 mutations through the processor
// (verify, decrypt, LTHash, and the MAC rows written to an SQLite file), as a
// ratio to the same work done the plainest way in the same run: the raw crypto
// of the same mutations (content HMAC-SHA512, AES-256-CBC decryption, index
// HMAC-SHA256 and the LTHash expansion and addition of each value MAC) and the
// same rows written with plain sqlite3 statements in one transaction: counter
// "x_raw". The two sides take turns going first.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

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
  std::shared_ptr<store::SqliteDatabase> db;
  sqlite3* raw = nullptr;  // the store's own connection, for the plain writes (between the store's calls only)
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
    w->db = *db;
    w->raw = w->db->handle();
    return w;
  }();
  return *w;
}

// The same device (the rows belong to one), under a collection name of their own.
constexpr char kRawJID[] = "15551230000:7@s.whatsapp.net";

// The rows the processor writes, as plain statements: the version, then the MACs 400 to a statement.
void RawWrites(World& w, const std::vector<std::pair<Bytes, Bytes>>& macs, const LTHashValue& sum) {
  constexpr size_t kBatch = 400;
  auto must = [&](int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE) return;
    std::fprintf(stderr, "bench appstate: plain write failed: %s\n", sqlite3_errmsg(w.raw));
    std::abort();
  };
  must(sqlite3_exec(w.raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  sqlite3_stmt* version = nullptr;
  must(sqlite3_prepare_v2(w.raw,
                          "INSERT INTO kestrel_app_state_version (jid, name, version, hash) VALUES (?1, 'plain', 1, ?2) "
                          "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash",
                          -1, &version, nullptr));
  sqlite3_bind_text(version, 1, kRawJID, -1, SQLITE_STATIC);
  sqlite3_bind_blob(version, 2, sum.data(), static_cast<int>(sum.size()), SQLITE_STATIC);
  must(sqlite3_step(version));
  sqlite3_finalize(version);
  for (size_t start = 0; start < macs.size(); start += kBatch) {
    const size_t n = std::min(kBatch, macs.size() - start);
    std::string q = "INSERT INTO kestrel_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ";
    for (size_t i = 0; i < n; i++) {
      q += (i > 0 ? ",(?1, 'plain', 1, ?" : "(?1, 'plain', 1, ?") + std::to_string(2 + 2 * i) + ", ?" +
           std::to_string(3 + 2 * i) + ")";
    }
    // Prepared once per text, as the store's driver does.
    static std::map<std::string, sqlite3_stmt*> prepared;
    sqlite3_stmt*& st = prepared[q];
    if (st == nullptr) must(sqlite3_prepare_v3(w.raw, q.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr));
    sqlite3_bind_text(st, 1, kRawJID, -1, SQLITE_STATIC);
    for (size_t i = 0; i < n; i++) {
      const auto& [index_mac, value_mac] = macs[start + i];
      sqlite3_bind_blob(st, static_cast<int>(2 + 2 * i), index_mac.data(), 32, SQLITE_STATIC);
      sqlite3_bind_blob(st, static_cast<int>(3 + 2 * i), value_mac.data(), 32, SQLITE_STATIC);
    }
    must(sqlite3_step(st));
    sqlite3_reset(st);
  }
  must(sqlite3_exec(w.raw, "COMMIT", nullptr, nullptr, nullptr));
}

// The crypto and the writes, with the client's primitives: what the processor cannot do without.
double RawCryptoNs(World& w) {
  auto keys = ExpandAppStateKeys(w.key_data);
  if (!keys) std::abort();
  LTHashValue sum{};
  std::vector<std::pair<Bytes, Bytes>> macs;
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
    macs.emplace_back(Bytes(index_mac->begin(), index_mac->end()), Bytes(blob.end() - 32, blob.end()));
  }
  RawWrites(w, macs, sum);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_FullSync10000Mutations(benchmark::State& state) {
  World& w = TheWorld();
  double sync_ns = 0, raw_ns = 0;
  bool raw_first = false;
  auto raw_side = [&] {
    state.PauseTiming();
    // The plain side starts from no rows too (the MACs go with their version row).
    if (sqlite3_exec(w.raw, "DELETE FROM kestrel_app_state_version WHERE name='plain'", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
      std::abort();
    }
    raw_ns += RawCryptoNs(w);
    state.ResumeTiming();
  };
  for (auto _ : state) {
    if (raw_first) raw_side();
    state.PauseTiming();
    if (!w.device->AppState->DeleteAppStateVersion(Context(), "regular")) std::abort();
    Processor proc(w.device, NewNoopLogger());
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto r = proc.DecodePatches(Context(), w.list, HashState{}, true);
    sync_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (r.Err || r.Mutations.size() != kMutations) std::abort();
    if (!raw_first) raw_side();
    raw_first = !raw_first;
  }
  state.counters["x_raw"] = raw_ns > 0 ? sync_ns / raw_ns : 0;
  state.counters["aim_x_raw"] = 1.3;
}
BENCHMARK(BM_FullSync10000Mutations)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kestrel::appstate

BENCHMARK_MAIN();
