// PostgreSQL database addresses: what libpq is handed, and the forms of an
// address that may be shown (never with its password).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrel::store {

struct PostgresAddress {
  // The connection string for libpq: a "postgresql://" URI or key=value pairs.
  std::string conninfo;
  // The address's password in every spelling it may come back in (as written
  // and percent-decoded), so that a server text quoting it can be cleaned.
  std::vector<std::string> secrets;
};

// Accepts what remains of a "postgres:" address: the rest of a URI
// ("//user@host/db?..."), a whole "postgres://" or "postgresql://" URI, or a
// libpq key=value string ("host=/run/postgresql dbname=kestrel").
PostgresAddress ParsePostgresAddress(std::string_view address);

// The address with its password left out, in both forms: the password of a
// URI's user part and its "password" query parameter, or the "password"
// pair of a key=value string.
std::string RedactPostgresAddress(std::string_view address);

// Replaces every secret in text with "xxxxx".
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace kestrel::store
