// The store layer's own overhead: each benchmark runs the same statements
// once through the store and once raw through sqlite3 on a second database,
// and reports the store's time as a ratio to the raw time ("x_raw").
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "store/container.h"
#include "store/sqlite_database.h"
#include "store_bench_util.h"

namespace kestrel::store {
namespace {

using namespace bench;

// mkdtemp rewrites the six trailing X characters inside tmpl's own buffer, so after a successful
// call tmpl holds the name of the directory that was really created. That is why it has to be a
// modifiable local string. On failure the result is an empty string.
std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

std::string Address(const std::string& file) {
  return "file:" + file + "?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)&_pragma=journal_mode(WAL)";
}

// Two identical databases: one behind the store, one used raw.
struct Bench {
  std::string dir = MakeTempDir();
  std::shared_ptr<SqliteDatabase> db;
  std::shared_ptr<Container> container;
  std::shared_ptr<Device> device;
  sqlite3* raw = nullptr;
  std::string our_jid = "1000:1@s.whatsapp.net";
  // SQL text to its compiled statement. The Bench owns the statements and finalizes them in its
  // destructor. With 10000 contacts in batches of 300 there are 33 full batches and one of 100, so
  // two texts end up here.
  std::map<std::string, sqlite3_stmt*> prepared;

  Bench() {
    db = *SqliteDatabase::Open(Address(dir + "/store.db"));
    container = *Container::NewWithDB(db, "sqlite", nullptr);
    (void)container->Upgrade(Context());
    device = container->NewDevice();
    device->ID = *types::ParseJID(our_jid);
    device->Account.set_accountsignature(std::string(64, 'a'));
    device->Account.set_accountsignaturekey(std::string(32, 'k'));
    device->Account.set_devicesignature(std::string(64, 'd'));
    (void)device->Save(Context());

    // The second database goes through the same Upgrade and gets the same device, so both sides
    // work on the same schema and the raw rows use an our_jid that is present there too.
    auto raw_db = *SqliteDatabase::Open(Address(dir + "/raw.db"));
    auto raw_container = *Container::NewWithDB(raw_db, "sqlite", nullptr);
    (void)raw_container->Upgrade(Context());
    (void)raw_container->PutDevice(Context(), *device);
    // The store's references to raw.db are dropped before the plain connection is opened, so the
    // container is not kept around during the raw runs.
    raw_container.reset();
    raw_db.reset();
    // Without SQLITE_OPEN_CREATE this opens only a file that already exists, so it has to come
    // after the store has built raw.db.
    sqlite3_open_v2((dir + "/raw.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // foreign_keys and busy_timeout belong to a connection, not to the file, so they are set again
    // for this one.
    sqlite3_exec(raw, "PRAGMA foreign_keys=1; PRAGMA busy_timeout=3000; PRAGMA journal_mode=WAL", nullptr, nullptr,
                 nullptr);
  }
  // Order matters: sqlite3_close refuses to close a connection that still has unfinalized
  // statements, and the files go last, once both sides have let go of them. The error_code form of
  // remove_all reports a failure without throwing out of the destructor.
  ~Bench() {
    device.reset();
    container.reset();
    db.reset();
    for (auto& [q, st] : prepared) sqlite3_finalize(st);
    sqlite3_close(raw);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void RawPutSessions(Bench& b, const std::map<std::string, Bytes>& sessions) {
  // IMMEDIATE takes the write lock here instead of at the first insert, and the single transaction
  // means one commit for all rows.
  sqlite3_exec(b.raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(b.raw,
                     "INSERT INTO kestrel_sessions (our_jid, their_id, session) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                     -1, &st, nullptr);
  for (const auto& [addr, s] : sessions) {
    // SQLITE_STATIC tells SQLite not to copy the buffer, so it must stay unchanged until the step
    // is done. The map entries and b.our_jid outlive the loop.
    sqlite3_bind_text(st, 1, b.our_jid.data(), static_cast<int>(b.our_jid.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, addr.data(), static_cast<int>(addr.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 3, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    sqlite3_step(st);
    // A stepped statement has to be reset before new values can be bound to it.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(b.raw, "COMMIT", nullptr, nullptr, nullptr);
}

// Returns the sum of the blob sizes, which gives the caller a value to keep the reads from being
// optimized away. With all 10000 sessions of 400 bytes found it is 4000000; a missing row adds
// nothing.
size_t RawGetSessions(Bench& b, const std::map<std::string, Bytes>& sessions) {
  size_t total = 0;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(b.raw, "SELECT session FROM kestrel_sessions WHERE our_jid=?1 AND their_id=?2", -1, &st, nullptr);
  for (const auto& [addr, s] : sessions) {
    sqlite3_bind_text(st, 1, b.our_jid.data(), static_cast<int>(b.our_jid.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, addr.data(), static_cast<int>(addr.size()), SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW) {
      auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
      // The column pointer is valid only until the statement is stepped, reset or finalized, so
      // the bytes are copied before the reset below.
      Bytes copy(p, p + sqlite3_column_bytes(st, 0));
      total += copy.size();
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  return total;
}

void RawPutContacts(Bench& b, const std::vector<ContactEntry>& contacts) {
  sqlite3_exec(b.raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  for (size_t start = 0; start < contacts.size(); start += kContactBatch) {
    size_t n = std::min(contacts.size() - start, kContactBatch);
    const std::string q = RawContactsInsert(n, '?');
    // Statements are prepared once per text, as the store's driver does.
    sqlite3_stmt*& st = b.prepared[q];
    if (st == nullptr) sqlite3_prepare_v3(b.raw, q.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    sqlite3_bind_text(st, 1, b.our_jid.data(), static_cast<int>(b.our_jid.size()), SQLITE_STATIC);
    // Keeps the text of each JID alive until the step, since the bindings only point at it. It
    // gets its full size up front because growing could move the strings.
    std::vector<std::string> jids(n);
    for (size_t i = 0; i < n; i++) {
      const auto& c = contacts[start + i];
      jids[i] = c.JID.String();
      // Must match the numbering in RawContactsInsert: parameter 1 is the shared our_jid, then
      // three per row. Row 0 uses 2 to 4, row 2 uses 8 to 10, and a full batch ends at 901.
      int base = static_cast<int>(2 + 3 * i);
      sqlite3_bind_text(st, base, jids[i].data(), static_cast<int>(jids[i].size()), SQLITE_STATIC);
      sqlite3_bind_text(st, base + 1, c.FirstName.data(), static_cast<int>(c.FirstName.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, base + 2, c.FullName.data(), static_cast<int>(c.FullName.size()), SQLITE_STATIC);
    }
    sqlite3_step(st);
    sqlite3_reset(st);
    // The statement outlives this pass but jids does not. Clearing drops the pointers that would
    // otherwise dangle in the cached statement.
    sqlite3_clear_bindings(st);
  }
  sqlite3_exec(b.raw, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_PutSessions(benchmark::State& state) {
  Bench b;
  PutSessionsAgainstRaw(state, b);
  // A fixed number reported next to x_raw for comparison; nothing here fails when the ratio is
  // above it.
  state.counters["aim_x_raw"] = 1.10;
}

void BM_GetSessions(benchmark::State& state) {
  Bench b;
  GetSessionsAgainstRaw(state, b);
  state.counters["aim_x_raw"] = 1.10;
}

void BM_PutAllContactNames(benchmark::State& state) {
  Bench b;
  PutContactsAgainstRaw(state, b);
}

// Manual time makes the library report what RunAgainstRaw passes to SetIterationTime, which is the
// store's half alone. Without it the raw half would count as well.
BENCHMARK(BM_PutSessions)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetSessions)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutAllContactNames)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel::store

BENCHMARK_MAIN();
