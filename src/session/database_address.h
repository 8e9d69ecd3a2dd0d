// Where the device store lives: the account's database address with its placeholders filled in, the driver it
// selects, and opening it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/database.h"

namespace kestrel::session {

struct DatabaseAddress {
  std::string driver;   // "sqlite" or "postgres"
  std::string address;  // without the "postgres:" prefix
};

// Fills "$purple_user_dir" and "$username" and rewrites the older "_foreign_keys=on" form.
DatabaseAddress database_address(std::string_view setting, std::string_view user_dir, std::string_view username);

// The address with any password left out, for log lines and error texts (both PostgreSQL forms; a SQLite address
// has none and stays as it is).
std::string address_without_password(std::string_view address);

// SQLite keeps one connection per database; PostgreSQL a small pool.
Result<store::DatabasePtr> open_database(const DatabaseAddress& address);

}  // namespace kestrel::session
