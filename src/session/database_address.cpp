#include "session/database_address.h"

#include "store/sqlite_database.h"

namespace kestrel::session {

const Error kErrNoPostgresDriver = Error::New("postgres driver is not available in this build");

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

// "scheme://user:password@host" keeps "scheme://user@host".
std::string StripUrlPassword(std::string text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  const size_t start = scheme + 3;
  const size_t end = text.find_first_of("/?#", start);
  const size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
  if (at == std::string::npos || at < start) return text;
  const size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  text.erase(colon, at - colon);
  return text;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '?' || c == '&' || c == ';'; }

// "password=..." as a keyword or a query parameter, up to the next separator.
std::string StripPasswordParameter(std::string text) {
  constexpr std::string_view kKey = "password=";
  size_t pos = 0;
  while ((pos = text.find(kKey, pos)) != std::string::npos) {
    if (pos != 0 && !IsSeparator(text[pos - 1])) {
      pos += kKey.size();
      continue;
    }
    size_t end = pos + kKey.size();
    if (end < text.size() && text[end] == '\'') {
      const size_t close = text.find('\'', end + 1);
      end = close == std::string::npos ? text.size() : close + 1;
    } else {
      while (end < text.size() && !IsSeparator(text[end])) ++end;
    }
    text.erase(pos + kKey.size(), end - pos - kKey.size());
    text.erase(pos, kKey.size());
    // Drop the separator the parameter leaves behind.
    if (pos < text.size() && IsSeparator(text[pos]) && pos > 0 && IsSeparator(text[pos - 1])) text.erase(pos, 1);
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

std::string address_without_password(std::string_view address) {
  return StripPasswordParameter(StripUrlPassword(std::string(address)));
}

Result<store::DatabasePtr> open_database(const DatabaseAddress& address) {
  if (address.driver != "sqlite") return Fail(kErrNoPostgresDriver);
  auto db = store::SqliteDatabase::Open(address.address);
  if (!db) return Fail(db.error());
  return store::DatabasePtr(*db);
}

}  // namespace kestrel::session
