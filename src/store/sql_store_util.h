// Helpers shared by the files of SQLStore.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "store/database.h"

namespace kestrel::store::sqlutil {

// Keeps each generated parameter list well below SQLite's limit.
inline constexpr size_t kMaxListParams = 10000;

// "$first,$first+1,..." for n parameters.
inline std::string Placeholders(size_t first, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out += ",";
    out += Sprintf("$%d", first + i);
  }
  return out;
}

// prefix + n groups "($1, $a, $b, ...)" of `per_row` numbered parameters
// after the shared $1 + suffix.
inline std::string BulkInsertQuery(size_t n, size_t per_row, std::string_view prefix, std::string_view suffix) {
  std::string q(prefix);
  q.reserve(prefix.size() + suffix.size() + n * (6 + per_row * 8));
  size_t next = 2;
  for (size_t i = 0; i < n; i++) {
    q += i == 0 ? "($1" : ",($1";
    for (size_t j = 0; j < per_row; j++) {
      q += ", $";
      q += std::to_string(next++);
    }
    q += ')';
  }
  q += suffix;
  return q;
}

// Runs fn holding the database connection (inside the caller's transaction
// or a new one). Store locks are always taken inside this, never around it,
// so that lock order is connection first, then store lock.
template <class T, class F>
Result<T> WithConn(Database& db, const Context& ctx, F&& fn) {
  std::optional<Result<T>> out;
  auto st = db.DoTxn(ctx, [&](const Context& tx) -> Status {
    out.emplace(fn(tx));
    if (!*out) return Fail(out->error());
    return Ok();
  });
  if (!st) return Fail(st.error());
  return std::move(**out);
}

inline Status ExecStatus(Result<ExecResult> r) {
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace kestrel::store::sqlutil
