// The PostgreSQL implementation of the database layer, on libpq: a small
// pool of connections, prepared statements kept per connection, and
// transactions that hold one connection for as long as they are open.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "store/postgres_address.h"

namespace kestrel::store {

// An error reported by the server or by libpq, with the server's SQLSTATE
// code when there is one ("08006" and the like for lost connections).
class PostgresError final : public ErrorBase {
 public:
  PostgresError(std::string sqlstate, std::string message)
      : sqlstate_(std::move(sqlstate)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string_view Kind() const override { return "postgres"; }
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
  std::string message_;
};

// PostgreSQL's text form of an array of texts or byte strings, for a list
// parameter written as "= ANY($n)".
std::string PostgresTextArray(const std::vector<std::string>& items);
std::string PostgresByteaArray(const std::vector<Bytes>& items);

class PostgresDatabase final : public Database {
 public:
  static constexpr size_t kDefaultPoolSize = 4;

  // Connects once, so that an unreachable server, a refused login or a
  // missing database fail here with the server's message. Further
  // connections, up to pool_size, are opened when they are needed.
  static Result<std::shared_ptr<PostgresDatabase>> Open(std::string_view address,
                                                        size_t pool_size = kDefaultPoolSize);
  ~PostgresDatabase() override;
  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;

  store::Dialect Dialect() const override { return Dialect::kPostgres; }
  Result<ExecResult> Exec(const Context& ctx, std::string_view query, const Args& args = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view query, const Args& args = {}) override;
  Status ExecScript(const Context& ctx, std::string_view script) override;
  Status DoTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) override;
  Status Close() override;

  // Connections open now (idle and in use), for tests of the pool.
  size_t OpenConnections() const;

 private:
  struct Conn;
  struct TxnState;
  class Lease;

  explicit PostgresDatabase(PostgresAddress address, size_t pool_size);
  Result<std::unique_ptr<Conn>> Connect() const;
  // A connection of the pool, waiting while all are in use.
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx);
  void Release(std::unique_ptr<Conn> conn);
  Result<Lease> Borrow(const Context& ctx);
  Error ConnError(const Conn& conn, std::string_view what) const;

  PostgresAddress address_;
  size_t pool_size_;
  mutable std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace kestrel::store
