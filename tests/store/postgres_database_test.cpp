/*
 * Checks PostgreSQL access from the outside in: address parsing and redaction, array literals,
 * then statements, transactions, cancellation and pooling on a live server. The fixture opens a
 * TestDatabase for each test and engine, and tests that depend on a connection count open a pool
 * of their own on the same address. The Context decides where a statement runs: one given the
 * transaction's context joins that transaction, while one given ctx_ runs outside it. Tests with
 * threads hold transactions open through atomic flags, which must be released before the threads
 * are joined. The last two tests use the shared server directly and search error texts for the
 * password they put in the address.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "pg_server.h"
#include "store/postgres_database.h"
#include "store_test_util.h"

namespace kestrel::store {
namespace {

// Each case goes through three checks: the form fit for display, the string for libpq, and a
// server message quoting the whole address after its secrets are scrubbed. The cases cover URL
// user parts, query parameters with an encoded name (pass%77ord is password) and key=value
// quoting.
TEST(PostgresAddress, PasswordsAreLeftOutOfEveryForm) {
  struct Case {
    const char* address;
    const char* shown;
    // Null where the connection string is not compared. In the other cases an address starting
    // with "//" gains the "postgresql:" scheme and keeps its password.
    const char* conninfo;
  } cases[] = {
      {"//kestrel:s3cret@db:5432/wa?sslmode=disable", "//kestrel@db:5432/wa?sslmode=disable",
       "postgresql://kestrel:s3cret@db:5432/wa?sslmode=disable"},
      {"//kestrel@db/wa", "//kestrel@db/wa", "postgresql://kestrel@db/wa"},
      {"postgresql://k:p%40ss@db/wa", "postgresql://k@db/wa", "postgresql://k:p%40ss@db/wa"},
      {"//k:s3cret@h1:1,h2:2/wa", "//k@h1:1,h2:2/wa", "postgresql://k:s3cret@h1:1,h2:2/wa"},
      {"//db/wa?user=k&password=s3cret&sslmode=require", "//db/wa?user=k&sslmode=require", nullptr},
      {"//db/wa?password=s3cret", "//db/wa", nullptr},
      {"//db/wa?pass%77ord=s3cret#frag", "//db/wa#frag", nullptr},
      {"host=/run/postgresql dbname=kestrel", "host=/run/postgresql dbname=kestrel",
       "host=/run/postgresql dbname=kestrel"},
      {"host=db user=k password=s3cret dbname=wa", "host=db user=k dbname=wa", nullptr},
      {"host=db password = 's3 \\' cret' dbname=wa", "host=db dbname=wa", nullptr},
      {"password=s3cret", "", nullptr},
      {"host=db mypassword=x", "host=db mypassword=x", nullptr},
      // Broken quoting: nothing from the password on is shown.
      {"host=db password='s3cret", "host=db ...", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactPostgresAddress(c.address), c.shown) << c.address;
    auto parsed = ParsePostgresAddress(c.address);
    if (c.conninfo != nullptr) {
      EXPECT_EQ(parsed.conninfo, c.conninfo) << c.address;
    }
    // Searching for "s3" rather than the whole password also catches a fragment left behind. The
    // password p%40ss has no such piece, so the check after the loop covers it.
    EXPECT_EQ(ScrubSecrets(std::string("server said: ") + c.address, parsed.secrets).find("s3"), std::string::npos)
        << c.address;
  }
  // The decoded spelling is cleaned too.
  EXPECT_EQ(ScrubSecrets("user k p@ss", ParsePostgresAddress("//k:p%40ss@db/wa").secrets), "user k xxxxx");
}

TEST(PostgresArrays, TextAndByteaLiterals) {
  EXPECT_EQ(PostgresTextArray({}), "{}");
  // Every element is quoted, so the comma in "f,g" does not split it, and inner quotes and
  // backslashes each gain a backslash.
  EXPECT_EQ(PostgresTextArray({"a", "b\"c", "d\\e", "f,g"}), R"({"a","b\"c","d\\e","f,g"})");
  // Bytes are written as hex after \x, and the array syntax doubles that backslash. An empty value
  // still yields an element, "\\x".
  EXPECT_EQ(PostgresByteaArray({Bytes{0x00, 0xff}, Bytes{}}), R"({"\\x00ff","\\x"})");
}

// Directly and through PgBouncer in transaction-pooling mode.
class PostgresDatabaseTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    test_db_ = std::make_unique<TestDatabase>(GetParam());
    auto db = test_db_->Open();
    ASSERT_TRUE(db) << db.error().Message();
    // The tests call members of the concrete class, so the pointer from TestDatabase is cast down
    // to it.
    db_ = std::dynamic_pointer_cast<PostgresDatabase>(*db);
  }
  // A second, independent handle on the same database. With size 1, statements outside a
  // transaction share one connection, and a second concurrent user has to wait.
  Result<std::shared_ptr<PostgresDatabase>> OpenPool(size_t size) {
    return PostgresDatabase::Open(test_db_->address(), size);
  }
  // Starts from -1 so that a failed query cannot pass for a count of 0. It runs on ctx_, outside
  // any transaction the test has open.
  int64_t Count(std::string_view query) {
    auto row = db_->QueryRow(ctx_, query);
    int64_t n = -1;
    EXPECT_TRUE(row && row->Scan(n)) << query;
    return n;
  }
  // Declared before db_ and so destroyed after it: the fixture lets go of its handle before the
  // TestDatabase goes.
  std::unique_ptr<TestDatabase> test_db_;
  std::shared_ptr<PostgresDatabase> db_;
  Context ctx_;
};

TEST_P(PostgresDatabaseTest, ValuesRoundTripByType) {
  ASSERT_TRUE(db_->ExecScript(
      ctx_, "CREATE TABLE t (i BIGINT, n INTEGER, b BOOLEAN, x bytea, s TEXT, u uuid, d DOUBLE PRECISION)"));
  // A zero byte, high bytes, a backslash and a quote are the values that faulty text escaping
  // would change.
  Bytes blob{0, 1, 2, 0xfe, 0xff, '\\', '\''};
  ASSERT_TRUE(
      db_->Exec(ctx_, "INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6, $7)",
                {int64_t{-9'000'000'000}, 7, true, blob, "it's \\ text", "00112233-4455-6677-8899-aabbccddeeff", 2.5}));
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6, $7)",
                        {nullptr, 0, false, Bytes{}, "", nullptr, nullptr}));
  // Descending n puts the filled row (7) first and the row of nulls and empty values (0) second.
  auto rows = db_->Query(ctx_, "SELECT i, n, b, x, s, u, d FROM t ORDER BY n DESC");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->rows.size(), 2u);
  // The columns that are NULL in the second row are read into optionals or a Value, which can hold
  // the absence of a value.
  std::optional<int64_t> i;
  int n = 0;
  bool b = false;
  Bytes x;
  std::string s;
  Value u;
  std::optional<double> d;
  ASSERT_TRUE(rows->rows[0].Scan(i, n, b, x, s, u, d));
  EXPECT_EQ(i, -9'000'000'000);
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(b);
  EXPECT_EQ(x, blob);
  EXPECT_EQ(s, "it's \\ text");
  // A uuid comes back as its text form.
  EXPECT_EQ(std::get<std::string>(u.storage()), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(d, 2.5);
  // The same variables are scanned again, so the NULL must clear the -9'000'000'000 left in i, and
  // false must replace the earlier true in b.
  ASSERT_TRUE(rows->rows[1].Scan(i, n, b, x, s, u, d));
  EXPECT_FALSE(i.has_value());
  EXPECT_FALSE(b);
  // An empty byte string stays empty, not NULL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t WHERE x = ''::bytea"), 1);
  EXPECT_TRUE(u.IsNull());
  // Text cannot carry a NUL byte; it is refused rather than cut short.
  auto nul = db_->Exec(ctx_, "INSERT INTO t (s) VALUES ($1)", {std::string("a\0b", 3)});
  // The string was built with an explicit length of 3, so the NUL really reaches Exec. Parameters
  // are numbered from 1 in the message, as in $1.
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "sql: text parameter 1 holds a NUL byte");
}

TEST_P(PostgresDatabaseTest, ErrorsCarryTheStateButNotTheRowValues) {
  ASSERT_TRUE(db_->ExecScript(ctx_, "CREATE TABLE k (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO k VALUES ($1)", {"secret-value"}));
  auto dup = db_->Exec(ctx_, "INSERT INTO k VALUES ($1)", {"secret-value"});
  ASSERT_FALSE(dup);
  auto* pg = As<PostgresError>(dup.error());
  ASSERT_NE(pg, nullptr);
  // 23505 is PostgreSQL's unique_violation. The server's detail for it quotes the duplicate key,
  // which is why the message is searched for the value next.
  EXPECT_EQ(pg->sqlstate(), "23505");
  EXPECT_EQ(dup.error().Message().find("secret-value"), std::string::npos) << dup.error().Message();
  auto bad = db_->Query(ctx_, "SELECT nope FROM k");
  ASSERT_FALSE(bad);
  // An error that holds no row values keeps the server's wording, with the state added at the end.
  EXPECT_EQ(bad.error().Message(), "ERROR: column \"nope\" does not exist (SQLSTATE 42703)");
}

TEST_P(PostgresDatabaseTest, NestedTransactionsJoinAndRollBackTogether) {
  ASSERT_TRUE(db_->ExecScript(ctx_, "CREATE TABLE n (v INTEGER)"));
  bool hook_ran = false;
  auto st = db_->DoTxn(ctx_, [&](const Context& tx) -> Status {
    EXPECT_TRUE(db_->InTxn(tx));
    // Registered on the outer transaction, yet it must run for a failure that starts in the inner
    // one.
    db_->OnRollback(tx, this, [&] { hook_ran = true; });
    if (auto r = db_->Exec(tx, "INSERT INTO n VALUES (1)"); !r) return Fail(r.error());
    // Passing tx instead of ctx_ is what makes this call join the open transaction. Its error
    // becomes the outer result, and rows 1 and 2 both go.
    return db_->DoTxn(tx, [&](const Context& inner) -> Status {
      if (auto r = db_->Exec(inner, "INSERT INTO n VALUES (2)"); !r) return Fail(r.error());
      return Fail(Error::New("inner failure"));
    });
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "inner failure");
  EXPECT_TRUE(hook_ran);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM n"), 0);
  // A statement that fails on the server ends its transaction as failed, and nothing of it stays.
  st = db_->DoTxn(ctx_, [&](const Context& tx) -> Status {
    (void)db_->Exec(tx, "INSERT INTO n VALUES (3)");
    (void)db_->Exec(tx, "INSERT INTO missing VALUES (1)");
    // Success is returned on purpose although the second insert failed. PostgreSQL turns a COMMIT
    // of such an aborted transaction into a rollback, so DoTxn has to report failure instead of
    // trusting the callback.
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM n"), 0);
}

// A transaction's BEGIN travels with its first statement: that statement is
// already inside the transaction, and however the first step ends, the
// connection comes back with no transaction open.
TEST_P(PostgresDatabaseTest, ATransactionsBeginGoesWithItsFirstStatement) {
  ASSERT_TRUE(db_->ExecScript(ctx_, "CREATE TABLE b (v INTEGER)"));
  auto other = OpenPool(1);
  ASSERT_TRUE(other) << other.error().Message();
  // Counts over a separate connection, which sees only committed rows.
  auto count_elsewhere = [&] {
    auto row = (*other)->QueryRow(ctx_, "SELECT COUNT(*) FROM b");
    int64_t n = -1;
    EXPECT_TRUE(row && row->Scan(n));
    return n;
  };
  ASSERT_TRUE(db_->DoTxn(ctx_, [&](const Context& tx) -> Status {
    if (auto r = db_->Exec(tx, "INSERT INTO b VALUES (1)"); !r) return Fail(r.error());
    // Had the insert run ahead of its BEGIN, it would have committed by itself and this would be
    // 1.
    EXPECT_EQ(count_elsewhere(), 0);
    // Two statements in one transaction get the same id, while separate ones would get different
    // ids. The unequal starting values of a and b keep a failed scan from looking like a match.
    auto first = db_->QueryRow(tx, "SELECT txid_current()");
    auto second = db_->QueryRow(tx, "SELECT txid_current()");
    int64_t a = 0, b = -1;
    EXPECT_TRUE(first && second && first->Scan(a) && second->Scan(b));
    EXPECT_EQ(a, b);
    return Ok();
  }));
  EXPECT_EQ(count_elsewhere(), 1);

  struct Case {
    const char* name;
    std::function<Status(const Context&)> body;
    const char* error;  // the transaction's error, or null when it commits
  } cases[] = {
      {"nothing runs", [](const Context&) { return Ok(); }, nullptr},
      {"nothing runs, then a failure", [](const Context&) -> Status { return Fail(Error::New("given up")); },
       "given up"},
      {"the first statement fails",
       [&](const Context& tx) -> Status {
         auto r = db_->Exec(tx, "INSERT INTO missing VALUES (1)");
         return r ? Ok() : Fail(r.error());
       },
       "ERROR: relation \"missing\" does not exist (SQLSTATE 42P01)"},
      {"a script first, then a failure",
       [&](const Context& tx) -> Status {
         // Several statements in one script must also fall inside the transaction: rows 5 and 6
         // both have to vanish, leaving the count at 1.
         if (auto st = db_->ExecScript(tx, "INSERT INTO b VALUES (5); INSERT INTO b VALUES (6)"); !st) return st;
         return Fail(Error::New("after the script"));
       },
       "after the script"},
      {"the first statement is cancelled",
       [&](const Context& tx) -> Status {
         // The deadline belongs to a context derived from tx, so it ends this statement while
         // still naming the same transaction.
         auto [short_ctx, cancel] = WithTimeout(tx, std::chrono::milliseconds(100));
         auto r = db_->Query(short_ctx, "SELECT pg_sleep(60)");
         cancel();
         return r ? Ok() : Fail(r.error());
       },
       "context deadline exceeded"},
  };
  // Whatever the body does, the hook runs exactly when an error is expected, and only the row
  // committed earlier remains.
  for (const auto& c : cases) {
    bool rolled_back = false;
    auto st = db_->DoTxn(ctx_, [&](const Context& tx) -> Status {
      db_->OnRollback(tx, this, [&] { rolled_back = true; });
      return c.body(tx);
    });
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.error != nullptr ? c.error : "") << c.name;
    EXPECT_EQ(rolled_back, c.error != nullptr) << c.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM b"), 1) << c.name;
    // The pattern also matches "idle in transaction (aborted)", so a connection returned after a
    // failed statement without a rollback would be counted.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND state LIKE 'idle in "
                    "transaction%'"),
              0)
        << c.name;
  }
}

TEST_P(PostgresDatabaseTest, FullPoolWaitsUntilTheContextEnds) {
  auto pool = OpenPool(1);
  ASSERT_TRUE(pool) << pool.error().Message();
  auto& db = **pool;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  // The transaction holds the only connection until the waiter has given up.
  std::thread holder([&] {
    (void)db.DoTxn(ctx_, [&](const Context&) -> Status {
      // The transaction runs no statement, yet it must already occupy the pool's only connection
      // when its callback starts.
      inside = true;
      EXPECT_TRUE(WaitForFlag(release));
      return Ok();
    });
  });
  // The flag is released before the join, since the holder may still be waiting for it. Leaving
  // with an unjoined thread would terminate the program.
  if (!WaitForFlag(inside)) {
    release = true;
    holder.join();
    FAIL() << "the transaction never started";
  }
  auto [ctx, cancel] = WithCancel(ctx_);
  // The cancellation may land before Query starts waiting or during the wait; the result must be
  // kErrCanceled either way.
  std::thread canceller([&, cancel = cancel] { cancel(); });
  auto r = db.Query(ctx, "SELECT 1");
  canceller.join();
  // The holder is let go and joined before the first assertion that could leave the test.
  release = true;
  holder.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().Message();
  // The waiter must not have opened a connection beyond the limit of one.
  EXPECT_EQ(db.OpenConnections(), 1u);
  EXPECT_TRUE(db.Query(ctx_, "SELECT 1"));
}

TEST_P(PostgresDatabaseTest, RunningStatementIsCancelledWithItsContext) {
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(100));
  auto r = db_->Query(ctx, "SELECT pg_sleep(60)");
  // The query has already returned, so this only releases the context and cannot turn the deadline
  // error into a cancellation.
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().Message();
  // The connection is usable again.
  EXPECT_TRUE(db_->Query(ctx_, "SELECT 1"));
}

// A pooler in transaction mode hands one server connection to many clients
// in turn: a statement kept on it under a name would be found by the next
// client that used the same name, and run with that client's values.
TEST_P(PostgresDatabaseTest, NoStatementOutlivesItsCallBehindAPooler) {
  // Two clients with one connection each, which the pooler may place in turn on the same server
  // connection.
  auto a = OpenPool(1);
  auto b = OpenPool(1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->ThroughPooler(), GetParam() == Engine::kPgBouncer);
  // The statements differ in text and result type, so a mix-up shows at once: round 3 must give 4
  // and "3-b".
  for (int i = 0; i < 20; i++) {
    auto sum = (*a)->QueryRow(ctx_, "SELECT $1::int + 1", {i});
    auto text = (*b)->QueryRow(ctx_, "SELECT $1::text || '-b'", {std::to_string(i)});
    ASSERT_TRUE(sum && text) << (sum ? text.error().Message() : sum.error().Message());
    int64_t n = 0;
    std::string t;
    ASSERT_TRUE(sum->Scan(n) && text->Scan(t));
    EXPECT_EQ(n, i + 1);
    EXPECT_EQ(t, std::to_string(i) + "-b");
  }
  // Also inside a transaction, which a pooler keeps on one server connection.
  ASSERT_TRUE((*a)->DoTxn(ctx_, [&](const Context& tx) -> Status {
    auto r = (*a)->QueryRow(tx, "SELECT $1::int * 2", {21});
    if (!r) return Fail(r.error());
    int64_t n = 0;
    EXPECT_TRUE(r->Scan(n));
    EXPECT_EQ(n, 42);
    return Ok();
  }));
  // pg_prepared_statements lists only the session that asks, here the server connection the pooler
  // gives to this query.
  if (GetParam() == Engine::kPgBouncer) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_prepared_statements"), 0);
  }
}

// Directly connected, a statement is planned once per connection.
TEST_P(PostgresDatabaseTest, StatementsStayPreparedPerConnection) {
  if (GetParam() != Engine::kPostgres) GTEST_SKIP() << "kept only when connected directly";
  // The same text with values 1 and 2 must leave a single entry. The count filters on that text,
  // so its own statement is not included.
  ASSERT_TRUE(db_->Query(ctx_, "SELECT $1::int + 1", {1}));
  ASSERT_TRUE(db_->Query(ctx_, "SELECT $1::int + 1", {2}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_prepared_statements WHERE statement = 'SELECT $1::int + 1'"), 1);
}

TEST_P(PostgresDatabaseTest, IdleConnectionsCloseSparesFirstAndReopenOnDemand) {
  // With limits in hours the pool's own thread closes nothing during the test; time passes only
  // through the argument of CloseIdle.
  PostgresPoolOptions options;
  options.max_connections = 4;
  options.spare_idle_time = std::chrono::hours(1);
  options.last_idle_time = std::chrono::hours(2);
  auto pool = PostgresDatabase::Open(test_db_->address(), options);
  ASSERT_TRUE(pool) << pool.error().Message();
  auto& db = **pool;
  // Three transactions at once need three connections.
  std::atomic<int> inside{0};
  std::atomic<bool> release{false}, all_inside{false};
  std::vector<std::thread> holders;
  for (int i = 0; i < 3; i++) {
    holders.emplace_back([&] {
      EXPECT_TRUE(db.DoTxn(ctx_, [&](const Context& tx) -> Status {
        EXPECT_TRUE(db.Query(tx, "SELECT 1"));
        // The third transaction to arrive sets the flag, so all three hold a connection at the
        // same moment.
        if (++inside == 3) all_inside = true;
        EXPECT_TRUE(WaitForFlag(release));
        return Ok();
      }));
    });
  }
  // Not an ASSERT, because the threads must be released and joined even if one never arrived.
  EXPECT_TRUE(WaitForFlag(all_inside));
  release = true;
  for (auto& t : holders) t.join();
  ASSERT_EQ(db.OpenConnections(), 3u);

  // Taken after the joins, when all three connections are already idle, so each offset below is at
  // most their real idle time.
  const auto now = PostgresDatabase::Clock::now();
  struct Step {
    std::chrono::minutes later;
    size_t closed, open;
  } steps[] = {
      {std::chrono::minutes(0), 0, 3},
      {std::chrono::minutes(59), 0, 3},
      // The spares go; the last one waits for the longer time.
      {std::chrono::minutes(61), 2, 1},
      {std::chrono::minutes(119), 0, 1},
      {std::chrono::minutes(121), 1, 0},
  };
  // The steps build on one another. At 61 minutes the one-hour limit closes two of three, at 119
  // the last is still within its two hours, and at 121 it goes as well.
  for (const auto& s : steps) {
    EXPECT_EQ(db.CloseIdle(now + s.later), s.closed) << s.later.count();
    EXPECT_EQ(db.OpenConnections(), s.open) << s.later.count();
  }
  // The next statement connects again.
  auto row = db.QueryRow(ctx_, "SELECT 7");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(db.OpenConnections(), 1u);
}

// The pool's own thread closes them when their time comes; a spare that
// appears while it waits for the last one's longer time is not left waiting.
TEST_P(PostgresDatabaseTest, PoolThreadClosesIdleConnectionsInTime) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds spare, last;
    // With both limits at zero nothing stays open; with an hour for the last one, a single
    // connection remains.
    size_t open_after;
  } cases[] = {
      {milliseconds(0), milliseconds(0), 0},
      {milliseconds(0), std::chrono::hours(1), 1},
  };
  for (const auto& c : cases) {
    PostgresPoolOptions options;
    options.spare_idle_time = c.spare;
    options.last_idle_time = c.last;
    auto pool = PostgresDatabase::Open(test_db_->address(), options);
    ASSERT_TRUE(pool) << pool.error().Message();
    auto& db = **pool;
    // A statement outside the open transaction needs a second connection.
    ASSERT_TRUE(db.DoTxn(ctx_, [&](const Context& tx) -> Status {
      EXPECT_TRUE(db.Query(tx, "SELECT 1"));
      EXPECT_TRUE(db.Query(ctx_, "SELECT 2"));
      return Ok();
    }));
    // The closing happens on another thread, so the test polls. The limit of 30 seconds turns a
    // connection that never closes into a failed check instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (db.OpenConnections() != c.open_after && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(db.OpenConnections(), c.open_after) << c.last.count();
    // In the first case no connection is left, so this statement has to open a new one.
    EXPECT_TRUE(db.Query(ctx_, "SELECT 1"));
    EXPECT_TRUE(db.Close());
  }
}

// Covers the TEST_P cases above; the tests below are plain TESTs and run once.
KESTREL_POSTGRES_ENGINES(PostgresDatabaseTest);

// A connection opened again after the idle ones were closed fails as the
// login's would, with the server's reason.
TEST(PostgresReopen, FailsWithTheLoginsTexts) {
  auto& server = testing::TestServer();
  auto name = server.CreateDatabase("kestrel_reopen");
  ASSERT_TRUE(name) << name.error().Message();
  const std::string address = server.Address(*name) + " password=s3cret";
  PostgresPoolOptions options;
  options.last_idle_time = std::chrono::hours(1);
  auto db = PostgresDatabase::Open(address, options);
  ASSERT_TRUE(db) << db.error().Message();
  // Two hours ahead is past the one-hour limit, so the single connection made by Open closes. The
  // pool then holds no session on the database when it is dropped.
  EXPECT_EQ((*db)->CloseIdle(PostgresDatabase::Clock::now() + std::chrono::hours(2)), 1u);
  ASSERT_TRUE(server.DropDatabase(*name));
  // A fresh login to the dropped database supplies the reference text that the old handle's
  // reconnect must match.
  auto login = PostgresDatabase::Open(address);
  ASSERT_FALSE(login);
  auto again = (*db)->Query(Context(), "SELECT 1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), login.error().Message());
  EXPECT_NE(again.error().Message().find("does not exist"), std::string::npos) << again.error().Message();
  EXPECT_EQ(again.error().Message().find("s3cret"), std::string::npos);
}

// Opening fails with the server's own reason, and the password never shows.
TEST(PostgresOpen, FailuresNameTheReasonWithoutThePassword) {
  auto& server = testing::TestServer();
  // The first two reasons come from the server. The third arises before any server is reached,
  // because libpq takes a host starting with a slash as a socket folder.
  struct Case {
    std::string address;
    std::string reason;
  } cases[] = {
      {server.Address("kestrel_no_such_db") + " password=s3cret", "database \"kestrel_no_such_db\" does not exist"},
      {"host=" + server.dir() + " user=kestrel_no_such_role dbname=postgres password=s3cret",
       "role \"kestrel_no_such_role\" does not exist"},
      {"host=/nonexistent/kestrel user=k dbname=x password=s3cret", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto db = PostgresDatabase::Open(c.address);
    ASSERT_FALSE(db) << c.address;
    EXPECT_NE(db.error().Message().find(c.reason), std::string::npos) << db.error().Message();
    EXPECT_EQ(db.error().Message().find("s3cret"), std::string::npos) << db.error().Message();
  }
}

}  // namespace
}  // namespace kestrel::store
