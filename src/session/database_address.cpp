#include "session/database_address.h"

#include "store/postgres_address.h"
#include "store/postgres_database.h"
#include "store/sqlite_database.h"

namespace kestrel::session {

namespace {

constexpr std::string_view kPostgresPrefix = "postgres:";

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

DatabaseAddress database_address(std::string_view setting, std::string_view user_dir, std::string_view username) {
  std::string address(setting);
  address = ReplaceAll(std::move(address), "$purple_user_dir", user_dir);
  address = ReplaceAll(std::move(address), "$username", username);
  address = ReplaceAll(std::move(address), "_foreign_keys=on", "_pragma=foreign_keys(1)");
  if (address.starts_with(kPostgresPrefix)) return {"postgres", address.substr(kPostgresPrefix.size())};
  return {"sqlite", std::move(address)};
}

std::string address_without_password(std::string_view address) { return store::RedactPostgresAddress(address); }

Result<store::DatabasePtr> open_database(const DatabaseAddress& address) {
  if (address.driver == "postgres") {
    auto db = store::PostgresDatabase::Open(address.address);
    if (!db) return Fail(db.error());
    return store::DatabasePtr(*db);
  }
  auto db = store::SqliteDatabase::Open(address.address);
  if (!db) return Fail(db.error());
  return store::DatabasePtr(*db);
}

}  // namespace kestrel::session
