// The small database layer under the SQL store: statements with positional
// `$n` parameters, fully read result rows, and transactions that travel in
// the call context. Implemented for SQLite (sqlite_database.h) and for
// PostgreSQL (postgres_database.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrel::store {

enum class Dialect { kSQLite, kPostgres };

// "sql: no rows in result set": a single-row query found nothing.
extern const Error kErrNoRows;

// One SQL value: NULL, integer, real, text or blob.
class Value {
 public:
  // Parameters that point at the caller's text or bytes, for hot statements whose arguments outlive the call.
  struct TextRef {
    std::string_view text;
  };
  struct BytesRef {
    ByteView bytes;
  };
  using Storage = std::variant<std::monostate, int64_t, double, std::string, Bytes, TextRef, BytesRef>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(int64_t{v ? 1 : 0}) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(int64_t{v}) {}
  // Unsigned 64-bit values are stored in their two's complement form.
  Value(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(ByteView v) : v_(Bytes(v.begin(), v.end())) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  // A parameter that is not copied: what it points at must live until the statement has run.
  static Value Borrow(std::string_view text) {
    Value v;
    v.v_ = TextRef{text};
    return v;
  }
  static Value Borrow(ByteView bytes) {
    Value v;
    v.v_ = BytesRef{bytes};
    return v;
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

 private:
  Storage v_;
};

using Args = std::vector<Value>;

// One result row.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}
  size_t size() const { return cols_.size(); }
  const Value& operator[](size_t i) const { return cols_[i]; }
  Value& operator[](size_t i) { return cols_[i]; }

  // Converts the columns in order into the targets; fails on a count or
  // type mismatch (NULL only goes into std::optional targets).
  template <class... T>
  Status Scan(T&... out);

 private:
  std::vector<Value> cols_;
};

// Column conversions. Integers accept only integers; text and blobs convert
// into each other as byte strings.
Status ScanValue(Value& v, int64_t& out);
Status ScanValue(Value& v, int& out);
Status ScanValue(Value& v, uint32_t& out);
Status ScanValue(Value& v, uint64_t& out);
Status ScanValue(Value& v, bool& out);
Status ScanValue(Value& v, double& out);
Status ScanValue(Value& v, std::string& out);
Status ScanValue(Value& v, Bytes& out);
// Takes the raw value, for columns whose type is decided by the caller.
inline Status ScanValue(Value& v, Value& out) {
  out = std::move(v);
  return Ok();
}
template <class T>
Status ScanValue(Value& v, std::optional<T>& out) {
  if (v.IsNull()) {
    out.reset();
    return Ok();
  }
  T inner{};
  auto st = ScanValue(v, inner);
  if (!st) return st;
  out = std::move(inner);
  return Ok();
}

template <class T>
Status ScanColumn(Row& row, size_t i, T& out) {
  auto st = ScanValue(row[i], out);
  if (!st)
    return Fail(
        Error::Wrap("sql: Scan error on column index " + std::to_string(i) + ": " + st.error().Message(), st.error()));
  return Ok();
}

template <class... T>
Status Row::Scan(T&... out) {
  if (sizeof...(T) != cols_.size()) {
    return Fail(Error::New("sql: expected " + std::to_string(cols_.size()) + " destination arguments in Scan, not " +
                           std::to_string(sizeof...(T))));
  }
  size_t i = 0;
  Status st = Ok();
  ((st = st ? ScanColumn(*this, i++, out) : st), ...);
  return st;
}

// All rows of a query, read before the statement is released, so that no
// statement stays open while the caller runs more queries.
struct Rows {
  std::vector<Row> rows;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// The rollback callbacks of one open transaction (Database::OnRollback):
// one per key, run once when the transaction ends without committing.
class RollbackHooks {
 public:
  void Add(const void* key, std::function<void()> fn);
  // Outside every database lock: the hooks take store locks.
  void Run();

 private:
  std::mutex mu_;
  std::vector<std::pair<const void*, std::function<void()>>> hooks_;
};

// What both drivers keep for a transaction that a context carries.
struct OpenTxn {
  std::atomic<bool> open{true};
  RollbackHooks on_rollback;
};

class Database {
 public:
  virtual ~Database() = default;

  virtual store::Dialect Dialect() const = 0;

  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view query, const Args& args = {}) = 0;
  virtual Result<Rows> Query(const Context& ctx, std::string_view query, const Args& args = {}) = 0;
  // The first row of the query, or kErrNoRows.
  Result<Row> QueryRow(const Context& ctx, std::string_view query, const Args& args = {});
  // Runs a batch of statements without parameters (schema texts).
  virtual Status ExecScript(const Context& ctx, std::string_view script) = 0;

  // Runs fn in one transaction and commits when it succeeds, rolls back when
  // it fails. The context that fn receives carries the transaction: every
  // statement made with it (or a context derived from it) joins, and a
  // nested DoTxn with it runs inside the open one.
  virtual Status DoTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) = 0;
  // True when ctx carries an open transaction of this database.
  // Virtual so that a wrapper around a database can answer for the one it wraps.
  virtual bool InTxn(const Context& ctx) const { return FindTxn(ctx) != nullptr; }
  // Runs fn if the transaction that ctx carries ends without committing, so
  // that a cache filled inside it can forget what the rollback took back.
  // One callback per key and transaction; nothing happens outside one.
  virtual void OnRollback(const Context& ctx, const void* key, std::function<void()> fn);

  virtual Status Close() = 0;

 protected:
  // The open transaction of this database that ctx carries (stored under
  // `this` as a shared_ptr<OpenTxn>), or null.
  OpenTxn* FindTxn(const Context& ctx) const;
  // Runs a new transaction's body with a context that carries txn (under
  // `this`); an exception becomes its error. txn is closed afterwards.
  Status RunTxnBody(const Context& ctx, const std::shared_ptr<OpenTxn>& txn,
                    const std::function<Status(const Context&)>& fn);
};

using DatabasePtr = std::shared_ptr<Database>;

}  // namespace kestrel::store
