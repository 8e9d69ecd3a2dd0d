/*
 * Checks the SQLite layer at two levels: the text helpers that rewrite placeholders and parse
 * addresses, and a real database file that the fixture opens anew for each test. The fixture's
 * tests share the shape of one table, `t`, and send values through Exec and QueryRow to check
 * binding, scanning, error codes and file modes. A transaction travels in the Context: calls join
 * it when they are given the context that DoTxn hands to its callback, which is why the callbacks
 * pass `tx` or `inner` and not `ctx_`.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "store/sqlite_database.h"
#include "store_test_util.h"

namespace kestrel::store {
namespace {

TEST(RewritePlaceholders, DollarDigitBecomesQuestionMark) {
  // The digits are taken as one number, so $23 becomes ?23. SQLite binds ?NNN by number, so $2 may
  // stand anywhere in the text.
  EXPECT_EQ(RewritePlaceholders("SELECT $1, $23 FROM t WHERE a=$2"), "SELECT ?1, ?23 FROM t WHERE a=?2");
  // A dollar sign without a digit after it stays as it is, also as the last character, where there
  // is no next one to look at.
  EXPECT_EQ(RewritePlaceholders("SELECT '$a', $"), "SELECT '$a', $");
}

TEST(ParseSqliteAddress, PragmasBecomeStatements) {
  auto addr = ParseSqliteAddress("file:/tmp/x%20y.db?_pragma=foreign_keys(1)&mode=rwc&_pragma=journal_mode(WAL)");
  ASSERT_TRUE(addr) << addr.error().Message();
  EXPECT_EQ(addr->path, "/tmp/x y.db");
  // The _pragma parameters are taken out of the URI and the others stay. The URI keeps its
  // percent-encoding, while `path` is decoded.
  EXPECT_EQ(addr->uri, "file:/tmp/x%20y.db?mode=rwc");
  EXPECT_EQ(addr->pragmas, (std::vector<std::string>{"PRAGMA foreign_keys=1", "PRAGMA journal_mode=WAL"}));
}

TEST(ParseSqliteAddress, RejectsSqlInPragma) {
  for (const char* bad :
       {"file:x.db?_pragma=foreign_keys(1);DROP TABLE t", "file:x.db?_pragma=a%3Bb(1)",
        "file:x.db?_pragma=journal_mode(WAL%3B%20DROP)", "file:x.db?_pragma=foo", "file:x.db?_pragma=(1)"}) {
    EXPECT_FALSE(ParseSqliteAddress(bad)) << bad;
  }
}

TEST(ParseSqliteAddress, MemoryAndReadOnly) {
  // An empty path stands for a database without a file; mode=memory wins over the name x.
  EXPECT_EQ(ParseSqliteAddress("file:x?mode=memory")->path, "");
  EXPECT_TRUE(ParseSqliteAddress("file:x?mode=ro")->read_only);
  EXPECT_EQ(ParseSqliteAddress(":memory:")->path, "");
  EXPECT_EQ(ParseSqliteAddress("file:///tmp/a.db")->path, "/tmp/a.db");
  EXPECT_FALSE(ParseSqliteAddress("file://evil/tmp/a.db"));
}

class SqliteDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = SqliteDatabase::Open(DefaultAddress(dir_.path() / "test.db"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(db_->ExecScript(ctx_, "CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB, n INTEGER)"));
  }
  // Starts from -1 so that a failed query is not taken for an empty table. It reads through
  // `ctx_`, outside any transaction.
  int64_t Count() {
    auto row = db_->QueryRow(ctx_, "SELECT COUNT(*) FROM t");
    int64_t n = -1;
    EXPECT_TRUE(row && row->Scan(n));
    return n;
  }
  // Members are destroyed in reverse order, so `db_` lets go of the database before the folder
  // object goes.
  TempDir dir_;
  Context ctx_;
  std::shared_ptr<SqliteDatabase> db_;
};

TEST_F(SqliteDatabaseTest, DefaultAddressSetsPragmas) {
  // In SQLite foreign_keys and busy_timeout belong to the connection and must be set at each open,
  // while WAL mode is recorded in the file.
  auto fk = db_->QueryRow(ctx_, "PRAGMA foreign_keys");
  auto bt = db_->QueryRow(ctx_, "PRAGMA busy_timeout");
  auto jm = db_->QueryRow(ctx_, "PRAGMA journal_mode");
  int64_t fkv = 0, btv = 0;
  std::string jmv;
  ASSERT_TRUE(fk && fk->Scan(fkv));
  ASSERT_TRUE(bt && bt->Scan(btv));
  ASSERT_TRUE(jm && jm->Scan(jmv));
  EXPECT_EQ(fkv, 1);
  EXPECT_EQ(btv, 3000);
  EXPECT_EQ(jmv, "wal");
}

TEST_F(SqliteDatabaseTest, FilesAreOwnerOnly) {
  // The write makes sure that the -wal and -shm files are in use. They are looked at while `db_`
  // is open, since SQLite removes them when the last connection closes.
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t (k) VALUES ($1)", {"a"}));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    auto p = (dir_.path() / "test.db").string() + suffix;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

TEST_F(SqliteDatabaseTest, ValuesRoundTrip) {
  // The leading zero byte would cut the value short if it were bound as a C string.
  Bytes blob{0, 1, 2, 255};
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t (k, v, n) VALUES ($1, $2, $3)", {"a", blob, int64_t{-5}}));
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t (k, v, n) VALUES ($1, $2, $3)", {"b", Bytes{}, nullptr}));
  auto row = db_->QueryRow(ctx_, "SELECT v, n FROM t WHERE k=$1", {"a"});
  ASSERT_TRUE(row);
  Bytes v;
  int64_t n = 0;
  ASSERT_TRUE(row->Scan(v, n));
  EXPECT_EQ(v, blob);
  EXPECT_EQ(n, -5);
  // An empty blob stays a blob, distinct from NULL.
  auto empty = db_->QueryRow(ctx_, "SELECT v IS NULL, typeof(v), n FROM t WHERE k=$1", {"b"});
  ASSERT_TRUE(empty);
  bool is_null = true;
  std::string type;
  // The targets start with the wrong answer (true, and 7), so the checks below pass only if Scan
  // really wrote to them.
  std::optional<int64_t> nn = 7;
  ASSERT_TRUE(empty->Scan(is_null, type, nn));
  EXPECT_FALSE(is_null);
  EXPECT_EQ(type, "blob");
  EXPECT_FALSE(nn.has_value());
  // NULL only scans into optional targets.
  auto again = db_->QueryRow(ctx_, "SELECT n FROM t WHERE k=$1", {"b"});
  int64_t plain = 0;
  EXPECT_FALSE(again->Scan(plain));
}

TEST_F(SqliteDatabaseTest, BorrowedValuesBindAsTheirOwnedForms) {
  const std::string key = "borrowed key, longer than a short string";
  const Bytes blob{0, 1, 2, 255};
  const struct {
    std::string k;
    Value v;
    const char* type;
  } cases[] = {
      {"text", Value::Borrow(std::string_view(key)), "text"},
      {"blob", Value::Borrow(ByteView(blob)), "blob"},
      {"empty", Value::Borrow(ByteView()), "blob"},  // an empty blob, not NULL
  };
  // The borrowed views point into `key`, `blob` and `c.k`, which all outlive the calls that use
  // them.
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t (k, v) VALUES ($1, $2)", {Value::Borrow(c.k), c.v})) << c.k;
    auto row = db_->QueryRow(ctx_, "SELECT typeof(v), v FROM t WHERE k=$1", {Value::Borrow(c.k)});
    ASSERT_TRUE(row) << c.k;
    std::string type;
    Bytes got;
    ASSERT_TRUE(row->Scan(type, got)) << c.k;
    EXPECT_EQ(type, c.type) << c.k;
    const Bytes want = c.k == "text" ? Bytes(key.begin(), key.end()) : c.k == "blob" ? blob : Bytes();
    EXPECT_EQ(got, want) << c.k;
  }
}

TEST_F(SqliteDatabaseTest, NoRowsAndArgumentCount) {
  auto row = db_->QueryRow(ctx_, "SELECT v FROM t WHERE k=$1", {"missing"});
  ASSERT_FALSE(row);
  EXPECT_TRUE(Is(row.error(), kErrNoRows));
  EXPECT_EQ(row.error().Message(), "sql: no rows in result set");
  // SQLite reads an unbound parameter as NULL, and a TEXT primary key accepts NULL, so without a
  // check of the argument count this row would go in.
  EXPECT_FALSE(db_->Exec(ctx_, "INSERT INTO t (k) VALUES ($1)", {}));
}

TEST_F(SqliteDatabaseTest, ConstraintErrorCarriesCode) {
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t (k) VALUES ($1)", {"a"}));
  auto dup = db_->Exec(ctx_, "INSERT INTO t (k) VALUES ($1)", {"a"});
  ASSERT_FALSE(dup);
  auto* e = As<SqliteError>(dup.error());
  ASSERT_NE(e, nullptr);
  // The extended code tells a primary key clash from other constraint failures, which share the
  // plain SQLITE_CONSTRAINT code.
  EXPECT_EQ(e->extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST_F(SqliteDatabaseTest, TransactionCommitsAndNestedJoins) {
  auto st = db_->DoTxn(ctx_, [&](const Context& tx) -> Status {
    EXPECT_TRUE(db_->InTxn(tx));
    if (auto r = db_->Exec(tx, "INSERT INTO t (k) VALUES ($1)", {"a"}); !r) return Fail(r.error());
    // Given `tx`, the nested call joins the open transaction instead of beginning another, so both
    // rows are committed together.
    return db_->DoTxn(tx, [&](const Context& inner) -> Status {
      auto r = db_->Exec(inner, "INSERT INTO t (k) VALUES ($1)", {"b"});
      return r ? Ok() : Fail(r.error());
    });
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(db_->InTxn(ctx_));
  EXPECT_EQ(Count(), 2);
}

TEST_F(SqliteDatabaseTest, FailureInNestedUseRollsBackEverything) {
  auto st = db_->DoTxn(ctx_, [&](const Context& tx) -> Status {
    (void)db_->Exec(tx, "INSERT INTO t (k) VALUES ($1)", {"a"});
    return db_->DoTxn(tx, [&](const Context& inner) -> Status {
      (void)db_->Exec(inner, "INSERT INTO t (k) VALUES ($1)", {"b"});
      // The outer callback returns this error as its own result, so row "a" is undone along with
      // "b".
      return Fail(Error::New("boom"));
    });
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "boom");
  EXPECT_EQ(Count(), 0);
}

TEST_F(SqliteDatabaseTest, ExceptionInTransactionRollsBack) {
  auto st = db_->DoTxn(ctx_, [&](const Context& tx) -> Status {
    (void)db_->Exec(tx, "INSERT INTO t (k) VALUES ($1)", {"a"});
    // DoTxn turns the exception into a failed Status; it does not reach the test.
    throw std::runtime_error("thrown");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(Count(), 0);
}

// Rollback hooks run once per key, only when the transaction does not commit.
TEST_F(SqliteDatabaseTest, RollbackHooks) {
  struct Case {
    const char* name;
    bool fail;
    int want;
  };
  for (const auto& c : {Case{"commit", false, 0}, Case{"rollback", true, 1}}) {
    int runs = 0;
    int key = 0;
    auto st = db_->DoTxn(ctx_, [&](const Context& tx) -> Status {
      db_->OnRollback(tx, &key, [&] { runs++; });
      return db_->DoTxn(tx, [&](const Context& inner) -> Status {
        // Same key as the outer registration, in the same transaction: a rollback leaves `runs` at
        // 1, not 2.
        db_->OnRollback(inner, &key, [&] { runs++; });
        return c.fail ? Fail(Error::New("boom")) : Ok();
      });
    });
    EXPECT_EQ(static_cast<bool>(st), !c.fail) << c.name;
    EXPECT_EQ(runs, c.want) << c.name;
  }
  int runs = 0;
  db_->OnRollback(ctx_, &runs, [&] { runs++; });  // no transaction: nothing to undo
  EXPECT_EQ(runs, 0);
}

TEST_F(SqliteDatabaseTest, CanceledContextRunsNothing) {
  auto [ctx, cancel] = WithCancel(ctx_);
  // Canceled before the call, so Exec has to refuse at the start. Count still works because
  // canceling a child context leaves its parent `ctx_` alone.
  cancel();
  auto r = db_->Exec(ctx, "INSERT INTO t (k) VALUES ($1)", {"a"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
  EXPECT_EQ(Count(), 0);
}

}  // namespace
}  // namespace kestrel::store
