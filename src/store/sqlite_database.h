// The SQLite implementation of the database layer: one connection per
// database, prepared statements kept per statement text.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/database.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrel::store {

// An error reported by SQLite, with its (extended) result code.
class SqliteError final : public ErrorBase {
 public:
  SqliteError(int code, int extended_code, std::string message)
      : code_(code), extended_code_(extended_code), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string_view Kind() const override { return "sqlite"; }
  int code() const { return code_; }
  int extended_code() const { return extended_code_; }

 private:
  int code_;
  int extended_code_;
  std::string message_;
};

// Turns every "$" followed by a digit into "?", so `$1` reaches SQLite as `?1`.
std::string RewritePlaceholders(std::string_view query);

// A parsed database address: the URI handed to SQLite (without the
// `_pragma` parameters), the file path when it names a file, and the
// PRAGMA statements to run right after opening.
struct SqliteAddress {
  std::string uri;
  std::string path;  // empty for in-memory databases
  bool read_only = false;
  std::vector<std::string> pragmas;
};

// Accepts "file:PATH?_pragma=NAME(VALUE)&..." and plain paths. Pragma names
// and values are limited to plain words and numbers, so the address can
// never carry other SQL.
Result<SqliteAddress> ParseSqliteAddress(std::string_view address);

class SqliteDatabase final : public Database {
 public:
  // Opens the address; a database file that does not exist yet is created
  // readable by the owner only (SQLite gives its -wal and -shm files the same mode).
  static Result<std::shared_ptr<SqliteDatabase>> Open(std::string_view address);
  ~SqliteDatabase() override;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  store::Dialect Dialect() const override { return Dialect::kSQLite; }
  Result<ExecResult> Exec(const Context& ctx, std::string_view query, const Args& args = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view query, const Args& args = {}) override;
  Status ExecScript(const Context& ctx, std::string_view script) override;
  Status DoTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) override;
  Status Close() override;

  // The raw handle, for tests and benchmarks that compare with plain SQLite.
  sqlite3* handle() const { return db_; }

 private:
  struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const;
  };
  using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;
  struct TxnState;
  class ConnLock;

  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  Error LastError(int rc) const;
  // Finds or prepares the statement (stmt_mu_ held).
  Result<sqlite3_stmt*> Prepare(std::string_view query);
  Status Bind(sqlite3_stmt* stmt, const Args& args);
  Status ExecRaw(const char* sql);

  // Held for a whole transaction, and for each statement outside one.
  std::mutex conn_mu_;
  // Guards the connection handle and the statement cache per call.
  std::mutex stmt_mu_;
  sqlite3* db_ = nullptr;
  // Keyed by the caller's text, so that a cached statement is found without rewriting its placeholders again.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, StmtPtr, TextHash, std::equal_to<>> stmts_;
};

}  // namespace kestrel::store
