// The same work as the SQLite store benchmarks on PostgreSQL: each runs once
// through the store and once as raw libpq statements on a second database of
// the same private server, and reports the store's time as a ratio ("x_raw").
#include <libpq-fe.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pg_server.h"
#include "store/container.h"
#include "store/postgres_database.h"
#include "store_bench_util.h"

namespace kestrel::store {
namespace {

using namespace bench;

// One server for the whole program, stopped when it exits.
testing::PgServer* Server() {
  // The static is set up by the first call, and later calls get the same pointer. A failed start
  // is remembered as null and not tried again, so each later Bench then reports the error as well.
  static std::unique_ptr<testing::PgServer> server = [] {
    auto s = testing::PgServer::Start();
    return s ? std::move(*s) : nullptr;
  }();
  return server.get();
}

// libpq results must be released with PQclear, not delete; with this deleter each one is freed
// when its ResultPtr leaves scope.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Two databases on the server: one behind the store, one used raw.
struct Bench {
  // Kept for the destructor, which drops both databases by name. A name is empty when its database
  // was not created.
  std::string store_db, raw_db;
  std::shared_ptr<Container> container;
  std::shared_ptr<Device> device;
  PGconn* raw = nullptr;
  std::string our_jid = "1000:1@s.whatsapp.net";
  // SQL text to the name of the prepared statement on the server. Such statements live as long as
  // their connection, so PQfinish discards them and the destructor has nothing to free one by one.
  std::map<std::string, std::string> prepared;
  // Empty when setup got through. The constructor otherwise sets it and returns early, leaving
  // container, device and raw null, so Ready has to be asked before any of them is used.
  std::string error;

  Bench() {
    auto* server = Server();
    if (server == nullptr) {
      error = "no PostgreSQL server";
      return;
    }
    store_db = server->CreateDatabase("kestrel_bench").value_or("");
    raw_db = server->CreateDatabase("kestrel_bench_raw").value_or("");
    auto db = PostgresDatabase::Open(server->Address(store_db));
    if (!db) {
      error = db.error().Message();
      return;
    }
    container = *Container::NewWithDB(*db, "postgres", nullptr);
    (void)container->Upgrade(Context());
    device = container->NewDevice();
    device->ID = *types::ParseJID(our_jid);
    device->Account.set_accountsignature(std::string(64, 'a'));
    device->Account.set_accountsignaturekey(std::string(32, 'k'));
    device->Account.set_devicesignature(std::string(64, 'd'));
    (void)device->Save(Context());

    // As on the store's side, Upgrade and PutDevice give the raw database the same tables and the
    // same device. This handle is then closed, and the measured statements run on a plain libpq
    // connection.
    auto raw_handle = *PostgresDatabase::Open(server->Address(raw_db));
    auto raw_container = *Container::NewWithDB(raw_handle, "postgres", nullptr);
    (void)raw_container->Upgrade(Context());
    (void)raw_container->PutDevice(Context(), *device);
    raw_container.reset();
    (void)raw_handle->Close();
    raw = PQconnectdb(server->Address(raw_db).c_str());
  }
  // PostgreSQL refuses to drop a database that still has sessions, so both sides let go of theirs
  // first. This also runs after an early return in the constructor: resetting a null pointer does
  // nothing, raw is checked, and without a server there is nothing to drop.
  ~Bench() {
    device.reset();
    container.reset();
    if (raw != nullptr) PQfinish(raw);
    if (auto* server = Server()) {
      (void)server->DropDatabase(store_db);
      (void)server->DropDatabase(raw_db);
    }
  }

  void Exec(const char* sql) { ResultPtr r(PQexec(raw, sql)); }
  // Prepares once per text, as the store's driver does.
  const std::string& Prepared(const std::string& query) {
    // Looking up a new text inserts an empty name first, so size() below already counts it: the
    // first statement becomes raw_1, the second raw_2. Nothing is erased from the map, so names
    // stay unique, and the returned reference stays valid when later entries are added.
    auto& name = prepared[query];
    if (name.empty()) {
      name = "raw_" + std::to_string(prepared.size());
      // Zero parameter types and a null list leave it to the server to infer each type from the
      // statement.
      ResultPtr r(PQprepare(raw, name.c_str(), query.c_str(), 0, nullptr));
    }
    return name;
  }
};

void RawPutSessions(Bench& b, const std::map<std::string, Bytes>& sessions) {
  b.Exec("BEGIN");
  const auto& name = b.Prepared(
      "INSERT INTO kestrel_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
      "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session");
  for (const auto& [addr, s] : sessions) {
    const char* values[] = {b.our_jid.c_str(), addr.c_str(), reinterpret_cast<const char*>(s.data())};
    // Format 0 is text, which ends at its null byte, so libpq ignores those two lengths. The
    // session is sent as binary, format 1, and needs its real length because it may contain zero
    // bytes.
    const int lengths[] = {0, 0, static_cast<int>(s.size())};
    const int formats[] = {0, 0, 1};
    ResultPtr r(PQexecPrepared(b.raw, name.c_str(), 3, values, lengths, formats, 0));
  }
  b.Exec("COMMIT");
}

size_t RawGetSessions(Bench& b, const std::map<std::string, Bytes>& sessions) {
  size_t total = 0;
  const auto& name = b.Prepared("SELECT session FROM kestrel_sessions WHERE our_jid=$1 AND their_id=$2");
  for (const auto& [addr, s] : sessions) {
    const char* values[] = {b.our_jid.c_str(), addr.c_str()};
    ResultPtr r(PQexecPrepared(b.raw, name.c_str(), 2, values, nullptr, nullptr, 0));
    // A session that is not found adds nothing to the total, as in the SQLite version.
    if (PQntuples(r.get()) == 1) {
      size_t n = 0;
      // The last argument of PQexecPrepared asked for text results, so the bytea arrives in
      // escaped form. This decodes it into a buffer allocated by libpq and sets n to the decoded
      // length; the buffer must go back through PQfreemem, after the copy.
      unsigned char* p = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r.get(), 0, 0)), &n);
      Bytes copy(p, p + n);
      PQfreemem(p);
      total += copy.size();
    }
  }
  return total;
}

void RawPutContacts(Bench& b, const std::vector<ContactEntry>& contacts) {
  b.Exec("BEGIN");
  for (size_t start = 0; start < contacts.size(); start += kContactBatch) {
    size_t n = std::min(contacts.size() - start, kContactBatch);
    const std::string q = RawContactsInsert(n, '$');
    const auto& name = b.Prepared(q);
    // Sized up front because values keeps c_str() pointers into these strings. If the vector grew,
    // short strings stored inline would move and leave the pointers dangling.
    std::vector<std::string> jids(n);
    // Position k in this list feeds placeholder k + 1. our_jid is $1, and row 2 fills $8 to $10
    // from positions 7 to 9. A full batch has 901 values, the last one of 100 rows has 301.
    std::vector<const char*> values{b.our_jid.c_str()};
    for (size_t i = 0; i < n; i++) {
      const auto& c = contacts[start + i];
      jids[i] = c.JID.String();
      values.push_back(jids[i].c_str());
      values.push_back(c.FirstName.c_str());
      values.push_back(c.FullName.c_str());
    }
    // Null lengths and formats mean that every value is null-terminated text.
    ResultPtr r(PQexecPrepared(b.raw, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr,
                               0));
  }
  b.Exec("COMMIT");
}

// Skips the benchmark when the server or the databases could not be made.
bool Ready(benchmark::State& state, const Bench& b) {
  if (b.error.empty()) return true;
  // Only marks the run as skipped with this message. The caller still has to return, because
  // b.device is null at this point.
  state.SkipWithError(b.error.c_str());
  return false;
}

void BM_PostgresPutSessions(benchmark::State& state) {
  Bench b;
  if (!Ready(state, b)) return;
  PutSessionsAgainstRaw(state, b);
}

void BM_PostgresGetSessions(benchmark::State& state) {
  Bench b;
  if (!Ready(state, b)) return;
  GetSessionsAgainstRaw(state, b);
}

void BM_PostgresPutAllContactNames(benchmark::State& state) {
  Bench b;
  if (!Ready(state, b)) return;
  PutContactsAgainstRaw(state, b);
}

// The manual time is the store's half of each iteration, so these figures compare directly with
// the SQLite ones.
BENCHMARK(BM_PostgresPutSessions)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresGetSessions)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresPutAllContactNames)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel::store
