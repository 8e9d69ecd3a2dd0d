// The PostgreSQL implementation of the database layer, on libpq: a small
// pool of connections that shrinks when the account is idle, and
// transactions that hold one connection for as long as they are open.
//
// It also works behind a pooler that hands out server connections per
// transaction (PgBouncer in transaction mode), where what one client leaves
// on a server connection reaches the next. It keeps no session SET, no
// advisory lock beyond its transaction and no temporary table; and the
// prepared statements it keeps per connection when connected directly are
// left out when a connection turns out to go through a pooler (detected at
// connect time): statements are then sent unnamed with their parameters.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

struct PostgresPoolOptions {
  // At most this many connections are open at once; callers beyond wait.
  size_t max_connections = 4;
  // A connection beyond the first that has been idle this long is closed.
  std::chrono::milliseconds spare_idle_time = std::chrono::seconds(30);
  // The last connection is closed after being idle this long, so that an
  // idle account holds none; the next statement opens one again.
  std::chrono::milliseconds last_idle_time = std::chrono::minutes(5);
};

class PostgresDatabase final : public Database {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kDefaultPoolSize = 4;

  // Connects once, so that an unreachable server, a refused login or a
  // missing database fail here with the server's message. Further
  // connections, up to the pool's bound, are opened when they are needed;
  // one that fails later fails with the same texts.
  static Result<std::shared_ptr<PostgresDatabase>> Open(std::string_view address,
                                                        size_t pool_size = kDefaultPoolSize);
  static Result<std::shared_ptr<PostgresDatabase>> Open(std::string_view address, const PostgresPoolOptions& options);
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
  // Whether the connections go through a pooler, as seen when the last one
  // was opened.
  bool ThroughPooler() const { return through_pooler_.load(); }
  // Closes the connections whose idle time has run out at `now`, as the
  // pool's own thread does when their time comes; returns how many.
  size_t CloseIdle(Clock::time_point now);

 private:
  struct Conn;
  struct TxnState;
  class Lease;

  struct IdleConn {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };

  PostgresDatabase(PostgresAddress address, const PostgresPoolOptions& options);
  Result<std::unique_ptr<Conn>> Connect() const;
  // A connection of the pool, waiting while all are in use.
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx);
  void Release(std::unique_ptr<Conn> conn);
  Result<Lease> Borrow(const Context& ctx);
  Error ConnError(const Conn& conn, std::string_view what) const;
  // Under pool_mu_: moves the expired idle connections into doomed.
  void TakeExpired(Clock::time_point now, std::vector<std::unique_ptr<Conn>>& doomed);
  // Under pool_mu_: when the next idle connection runs out, if any.
  std::optional<Clock::time_point> NextExpiry() const;
  void ReapIdle();

  PostgresAddress address_;
  PostgresPoolOptions options_;
  mutable std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  // Wakes the thread that closes idle connections, which sleeps until
  // reaper_wakes_at_.
  std::condition_variable reaper_cv_;
  Clock::time_point reaper_wakes_at_ = Clock::time_point::min();
  // Most recently released last.
  std::vector<IdleConn> idle_;
  size_t open_ = 0;
  bool closed_ = false;
  mutable std::atomic<bool> through_pooler_{false};
  std::thread reaper_;
};

}  // namespace kestrel::store
