// Shared helpers of the store tests: a temporary folder, the address the
// account uses, and an upgraded container with saved devices.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "store/container.h"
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

// A container on a fresh database file in a temporary folder.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = SqliteDatabase::Open(DefaultAddress(dir_.path() / "store.db"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    auto c = Container::NewWithDB(db_, "sqlite3", nullptr);
    ASSERT_TRUE(c) << c.error().Message();
    container_ = *c;
    auto st = container_->Upgrade(ctx_);
    ASSERT_TRUE(st) << st.error().Message();
  }

  int64_t Count(std::string_view query, const Args& args = {}) {
    auto row = db_->QueryRow(ctx_, query, args);
    int64_t n = -1;
    EXPECT_TRUE(row && row->Scan(n)) << query;
    return n;
  }

  TempDir dir_;
  Context ctx_;
  std::shared_ptr<SqliteDatabase> db_;
  std::shared_ptr<Container> container_;
};

}  // namespace kestrel::store
