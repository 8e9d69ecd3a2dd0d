// A temporary SQLite container with saved devices, for the binding tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/container.h"
#include "store/sqlite_database.h"

namespace kestrel::e2e {

// Owns a temporary directory for the database and deletes it with its contents at the end. Copying
// is disabled because two owners would remove the same directory. Containers from Open should be
// gone before then.
class TempDB {
 public:
  // mkdtemp replaces the X characters in place, so tmpl holds the real path after the call.
  TempDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~TempDB() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDB(const TempDB&) = delete;
  TempDB& operator=(const TempDB&) = delete;

  // Opens (or reopens) the database and brings it to the current schema.
  std::shared_ptr<store::Container> Open() {
    auto db = store::SqliteDatabase::Open("file:" + (dir_ / "store.db").string() +
                                          "?_pragma=foreign_keys(1)&_pragma=busy_timeout(3000)");
    EXPECT_TRUE(db) << db.error().Message();
    // EXPECT records a failure but does not return, so callers get null here.
    if (!db) return nullptr;
    auto c = store::Container::NewWithDB(*db, "sqlite3", nullptr);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    auto st = (*c)->Upgrade(Context());
    EXPECT_TRUE(st) << st.error().Message();
    return *c;
  }

 private:
  std::filesystem::path dir_;
};

// Saves a device under the given address, which must parse. The account details and signatures are
// filler of 64, 32 and 64 bytes, enough for saving but not real signatures.
inline std::shared_ptr<store::Device> NewSavedDevice(store::Container& c, std::string_view jid) {
  auto d = c.NewDevice();
  auto parsed = types::ParseJID(jid);
  EXPECT_TRUE(parsed) << jid;
  d->ID = *parsed;
  d->Account.set_details("details");
  d->Account.set_accountsignature(std::string(64, 'a'));
  d->Account.set_accountsignaturekey(std::string(32, 'k'));
  d->Account.set_devicesignature(std::string(64, 'd'));
  auto st = d->Save(Context());
  EXPECT_TRUE(st) << st.error().Message();
  return d;
}

}  // namespace kestrel::e2e
