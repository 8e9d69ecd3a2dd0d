// Shared helpers of the store tests: a temporary folder, the address the
// account uses, and an upgraded container with saved devices.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/container.h"
#include "base/format.h"
#include "pg_server.h"
#include "store/postgres_database.h"
#include "store/sqlite_database.h"

namespace kestrel::store {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? std::filesystem::path(tmpl) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string DefaultAddress(const std::filesystem::path& file) {
  return "file:" + file.string() + "?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)&_pragma=journal_mode(WAL)";
}

// Waits until flag is set by another thread, for at most 30 seconds; false when it never was.
inline bool WaitForFlag(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

inline types::JID MustJID(std::string_view text) {
  auto j = types::ParseJID(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : types::JID();
}

// A device with the phone's identity filled in as pairing would, saved.
inline std::shared_ptr<Device> SaveNewDevice(Container& c, std::string_view jid) {
  auto d = c.NewDevice();
  d->ID = MustJID(jid);
  d->Account.set_details("details");
  d->Account.set_accountsignature(std::string(64, 'a'));
  d->Account.set_accountsignaturekey(std::string(32, 'k'));
  d->Account.set_devicesignature(std::string(64, 'd'));
  auto st = d->Save(Context());
  EXPECT_TRUE(st) << st.error().Message();
  return d;
}

// The engines that every store, container and upgrade test runs against:
// PostgreSQL directly and through PgBouncer in transaction-pooling mode,
// where consecutive transactions of one connection may run on different
// server connections.
enum class Engine { kSQLite, kPostgres, kPgBouncer };

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  switch (info.param) {
    case Engine::kSQLite:
      return "SQLite";
    case Engine::kPostgres:
      return "Postgres";
    case Engine::kPgBouncer:
      return "PgBouncer";
  }
  return "";
}

#define KESTREL_ALL_ENGINES(suite)                                                                               \
  INSTANTIATE_TEST_SUITE_P(Engines, suite, ::testing::Values(Engine::kSQLite, Engine::kPostgres, Engine::kPgBouncer), \
                           EngineName)

// The PostgreSQL engines only, for tests of the driver itself.
#define KESTREL_POSTGRES_ENGINES(suite) \
  INSTANTIATE_TEST_SUITE_P(Engines, suite, ::testing::Values(Engine::kPostgres, Engine::kPgBouncer), EngineName)

// A database made fresh for one test, on one engine: a file in a temporary
// folder, or a new database on the test run's PostgreSQL server (reached
// directly or through its PgBouncer), dropped again at the end.
class TestDatabase {
 public:
  explicit TestDatabase(Engine engine) : engine_(engine) {
    if (engine_ != Engine::kSQLite) {
      auto name = testing::TestServer().CreateDatabase("kestrel_test");
      EXPECT_TRUE(name) << name.error().Message();
      if (name) pg_name_ = *name;
    }
  }
  ~TestDatabase() {
    if (!pg_name_.empty()) {
      auto st = testing::TestServer().DropDatabase(pg_name_);
      EXPECT_TRUE(st) << st.error().Message();
    }
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  Engine engine() const { return engine_; }
  const char* dialect() const { return engine_ == Engine::kSQLite ? "sqlite3" : "postgres"; }
  // The address the driver opens (without the "postgres:" prefix).
  std::string address() const {
    switch (engine_) {
      case Engine::kSQLite:
        return DefaultAddress(dir_.path() / "store.db");
      case Engine::kPostgres:
        return testing::TestServer().Address(pg_name_);
      case Engine::kPgBouncer:
        return testing::TestServer().BouncerAddress(pg_name_);
    }
    return "";
  }
  // Another handle on the same database.
  Result<DatabasePtr> Open() const {
    if (engine_ == Engine::kSQLite) {
      auto db = SqliteDatabase::Open(address());
      if (!db) return Fail(db.error());
      return DatabasePtr(*db);
    }
    auto db = PostgresDatabase::Open(address());
    if (!db) return Fail(db.error());
    return DatabasePtr(*db);
  }

 private:
  Engine engine_;
  TempDir dir_;
  std::string pg_name_;
};

// A container on a fresh, upgraded database. DB is the handle type the
// tests see; Base the GoogleTest fixture (parameterised by engine or not).
template <class Base, class DB>
class BasicStoreFixture : public Base {
 protected:
  virtual Engine engine() const { return Engine::kSQLite; }
  void SetUp() override {
    test_db_ = std::make_unique<TestDatabase>(engine());
    auto db = test_db_->Open();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::dynamic_pointer_cast<DB>(*db);
    ASSERT_NE(db_, nullptr);
    auto c = Container::NewWithDB(db_, test_db_->dialect(), nullptr);
    ASSERT_TRUE(c) << c.error().Message();
    container_ = *c;
    auto st = container_->Upgrade(ctx_);
    ASSERT_TRUE(st) << st.error().Message();
  }
  void TearDown() override {
    container_.reset();
    if (db_) (void)db_->Close();
    db_.reset();
    test_db_.reset();
  }

  int64_t Count(std::string_view query, const Args& args = {}) {
    auto row = db_->QueryRow(ctx_, query, args);
    int64_t n = -1;
    EXPECT_TRUE(row && row->Scan(n)) << query;
    return n;
  }

  // Lets a test write a value that the column's CHECK refuses, to see how
  // the store reads a database that a faulty writer left behind.
  void DropCheck(std::string_view table, std::string_view column) {
    auto st = engine() == Engine::kSQLite
                  ? db_->ExecScript(ctx_, "PRAGMA ignore_check_constraints=ON")
                  : db_->ExecScript(ctx_, Sprintf("ALTER TABLE %s DROP CONSTRAINT %s_%s_check", table, table, column));
    ASSERT_TRUE(st) << st.error().Message();
  }

  Context ctx_;
  std::unique_ptr<TestDatabase> test_db_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<Container> container_;
};

// On SQLite only, with the raw handle (for tests of SQLite's own behaviour).
using StoreFixture = BasicStoreFixture<::testing::Test, SqliteDatabase>;

// Once per engine (KESTREL_ALL_ENGINES).
class EngineFixture : public BasicStoreFixture<::testing::TestWithParam<Engine>, Database> {
 protected:
  Engine engine() const override { return GetParam(); }
};

}  // namespace kestrel::store
