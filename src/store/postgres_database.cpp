#include "store/postgres_database.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>

namespace kestrel::store {

namespace {

// Prepared statements are kept per text and connection; statements with
// generated lists could otherwise grow the cache without bound.
constexpr size_t kMaxCachedStatements = 256;

// Type OIDs of the built-in types that results are decoded by.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's texts end in a newline and may run over several lines.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void IgnoreNotice(void*, const char*) {}

Value DecodeColumn(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return Value();
  const char* text = PQgetvalue(res, row, col);
  const int len = PQgetlength(res, row, col);
  switch (PQftype(res, col)) {
    case kBoolOid:
      return Value(int64_t{text[0] == 't' ? 1 : 0});
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid:
      return Value(static_cast<int64_t>(std::strtoll(text, nullptr, 10)));
    case kFloat4Oid:
    case kFloat8Oid:
      return Value(std::strtod(text, nullptr));
    case kNumericOid: {
      std::string_view t(text, len);
      if (t.find_first_of(".eEN") == std::string_view::npos) {
        return Value(static_cast<int64_t>(std::strtoll(text, nullptr, 10)));
      }
      return Value(std::strtod(text, nullptr));
    }
    case kByteaOid: {
      size_t n = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &n);
      if (raw == nullptr) return Value(Bytes());
      Bytes out(raw, raw + n);
      PQfreemem(raw);
      return Value(std::move(out));
    }
    default:
      return Value(std::string(text, len));
  }
}

void AppendArrayElement(std::string& out, std::string_view item) {
  if (out.size() > 1) out += ',';
  out += '"';
  for (char c : item) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string PostgresTextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const auto& item : items) AppendArrayElement(out, item);
  return out + "}";
}

std::string PostgresByteaArray(const std::vector<Bytes>& items) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "{";
  std::string element;
  for (const auto& item : items) {
    element = "\\x";
    for (uint8_t b : item) {
      element += kHex[b >> 4];
      element += kHex[b & 15];
    }
    AppendArrayElement(out, element);
  }
  return out + "}";
}

struct PostgresDatabase::Conn {
  PGconn* pg = nullptr;
  // One statement at a time per connection, also within a transaction that
  // several threads share.
  std::mutex mu;
  // Behind a pooler the server connection changes between transactions:
  // statements are then sent unnamed, never kept.
  bool pooled = false;
  // Directly connected: prepared statements by text.
  std::unordered_map<std::string, std::string> statements;
  uint64_t next_statement = 0;
  // A transaction's BEGIN not sent yet: it goes with the first statement, so
  // that it costs no round trip of its own, and none at all when nothing runs.
  bool begin_pending = false;
  // Left in a state that cannot be trusted (a pipeline that did not end as
  // sent): not used again.
  bool poisoned = false;

  ~Conn() {
    if (pg != nullptr) PQfinish(pg);
  }
  bool Broken() const { return poisoned || PQstatus(pg) != CONNECTION_OK; }
};

struct PostgresDatabase::TxnState : OpenTxn {
  std::unique_ptr<Conn> conn;
};

// The connection for one call: the one of the context's transaction, or one
// taken from the pool and given back at the end.
class PostgresDatabase::Lease {
 public:
  Lease(PostgresDatabase* db, std::unique_ptr<Conn> owned) : db_(db), owned_(std::move(owned)), conn_(owned_.get()) {
    lock_ = std::unique_lock<std::mutex>(conn_->mu);
  }
  Lease(PostgresDatabase* db, Conn* shared) : db_(db), conn_(shared) {
    lock_ = std::unique_lock<std::mutex>(conn_->mu);
  }
  Lease(Lease&&) = default;
  ~Lease() {
    if (lock_.owns_lock()) lock_.unlock();
    if (owned_) db_->Release(std::move(owned_));
  }
  Conn& conn() { return *conn_; }

 private:
  PostgresDatabase* db_;
  std::unique_ptr<Conn> owned_;
  Conn* conn_;
  std::unique_lock<std::mutex> lock_;
};

PostgresDatabase::PostgresDatabase(PostgresAddress address, const PostgresPoolOptions& options)
    : address_(std::move(address)), options_(options) {
  if (options_.max_connections == 0) options_.max_connections = 1;
}

PostgresDatabase::~PostgresDatabase() { (void)Close(); }

Result<std::shared_ptr<PostgresDatabase>> PostgresDatabase::Open(std::string_view address, size_t pool_size) {
  PostgresPoolOptions options;
  options.max_connections = pool_size;
  return Open(address, options);
}

Result<std::shared_ptr<PostgresDatabase>> PostgresDatabase::Open(std::string_view address,
                                                                 const PostgresPoolOptions& options) {
  std::shared_ptr<PostgresDatabase> db(new PostgresDatabase(ParsePostgresAddress(address), options));
  auto first = db->Connect();
  if (!first) return Fail(first.error());
  {
    std::lock_guard<std::mutex> g(db->pool_mu_);
    db->open_ = 1;
    db->idle_.push_back({std::move(*first), Clock::now()});
  }
  db->reaper_ = std::thread([raw = db.get()] { raw->ReapIdle(); });
  return db;
}

Error PostgresDatabase::ConnError(const Conn& conn, std::string_view what) const {
  std::string message = OneLine(PQerrorMessage(conn.pg));
  if (message.empty()) message = std::string(what);
  return Error::Make<PostgresError>("", ScrubSecrets(std::move(message), address_.secrets));
}

Result<std::unique_ptr<PostgresDatabase::Conn>> PostgresDatabase::Connect() const {
  // Defaults first: what the address sets itself wins.
  const char* keywords[] = {"connect_timeout", "client_encoding", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {"10", "UTF8", "kestrel", address_.conninfo.c_str(), nullptr};
  auto conn = std::make_unique<Conn>();
  conn->pg = PQconnectdbParams(keywords, values, 1);
  if (conn->pg == nullptr) return Fail(Error::New("out of memory connecting to PostgreSQL"));
  if (conn->Broken()) return Fail(ConnError(*conn, "connection failed"));
  PQsetNoticeProcessor(conn->pg, IgnoreNotice, nullptr);
  // A pooler that hands out server connections per transaction or session
  // cannot give its clients a server's process id; it makes one up. So the
  // id the connection was given and the one of the server process that
  // answers differ exactly when something stands in between.
  ResultPtr pid(PQexec(conn->pg, "SELECT pg_backend_pid()"));
  if (!pid || PQresultStatus(pid.get()) != PGRES_TUPLES_OK || PQntuples(pid.get()) != 1) {
    if (conn->Broken()) return Fail(ConnError(*conn, "connection failed"));
    conn->pooled = true;
  } else {
    conn->pooled = std::strtoll(PQgetvalue(pid.get(), 0, 0), nullptr, 10) != PQbackendPID(conn->pg);
  }
  through_pooler_ = conn->pooled;
  return conn;
}

Result<std::unique_ptr<PostgresDatabase::Conn>> PostgresDatabase::Acquire(const Context& ctx) {
  std::unique_lock<std::mutex> lk(pool_mu_);
  while (true) {
    if (closed_) return Fail(Error::New("sql: database is closed"));
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back().conn);
      idle_.pop_back();
      // A connection the server has closed meanwhile (a restart) is dropped here, not on first use.
      if (PQconsumeInput(conn->pg) == 1 && !conn->Broken()) return conn;
      open_--;
    }
    if (open_ < options_.max_connections) {
      open_++;
      lk.unlock();
      auto conn = Connect();
      if (!conn) {
        lk.lock();
        open_--;
        pool_cv_.notify_one();
        return Fail(conn.error());
      }
      return conn;
    }
    auto st = ctx.Wait(lk, pool_cv_, [&] { return closed_ || !idle_.empty() || open_ < options_.max_connections; });
    if (!st) return Fail(st.error());
  }
}

void PostgresDatabase::Release(std::unique_ptr<Conn> conn) {
  bool keep = !conn->Broken();
  if (keep && PQtransactionStatus(conn->pg) != PQTRANS_IDLE) {
    ResultPtr r(PQexec(conn->pg, "ROLLBACK"));
    keep = PQtransactionStatus(conn->pg) == PQTRANS_IDLE;
  }
  std::unique_ptr<Conn> doomed;
  bool wake_reaper = false;
  {
    std::lock_guard<std::mutex> g(pool_mu_);
    if (keep && !closed_) {
      idle_.push_back({std::move(conn), Clock::now()});
    } else {
      open_--;
      doomed = std::move(conn);
    }
    // Only when the next closing comes sooner than the reaper waits for:
    // waking it on every statement would cost a thread switch each.
    auto next = NextExpiry();
    wake_reaper = next && *next < reaper_wakes_at_;
  }
  pool_cv_.notify_one();
  if (wake_reaper) reaper_cv_.notify_one();
}

Result<PostgresDatabase::Lease> PostgresDatabase::Borrow(const Context& ctx) {
  if (ctx.Done()) return Fail(*ctx.Err());
  if (auto* txn = FindTxn(ctx)) return Lease(this, static_cast<TxnState*>(txn)->conn.get());
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return Lease(this, std::move(*conn));
}

size_t PostgresDatabase::OpenConnections() const {
  std::lock_guard<std::mutex> g(pool_mu_);
  return open_;
}

// The oldest idle connections go first; the last one open stays for the
// longer time, so a quiet account answers its next message without
// connecting again.
void PostgresDatabase::TakeExpired(Clock::time_point now, std::vector<std::unique_ptr<Conn>>& doomed) {
  while (!idle_.empty()) {
    const auto& oldest = idle_.front();
    const auto limit = open_ > 1 ? options_.spare_idle_time : options_.last_idle_time;
    if (now - oldest.since < limit) return;
    doomed.push_back(std::move(idle_.front().conn));
    idle_.erase(idle_.begin());
    open_--;
  }
}

std::optional<PostgresDatabase::Clock::time_point> PostgresDatabase::NextExpiry() const {
  if (idle_.empty()) return std::nullopt;
  return idle_.front().since + (open_ > 1 ? options_.spare_idle_time : options_.last_idle_time);
}

size_t PostgresDatabase::CloseIdle(Clock::time_point now) {
  std::vector<std::unique_ptr<Conn>> doomed;
  {
    std::lock_guard<std::mutex> g(pool_mu_);
    TakeExpired(now, doomed);
  }
  if (!doomed.empty()) pool_cv_.notify_all();
  // Closing says goodbye to the server: outside the lock.
  return doomed.size();
}

void PostgresDatabase::ReapIdle() {
  std::unique_lock<std::mutex> lk(pool_mu_);
  while (!closed_) {
    std::vector<std::unique_ptr<Conn>> doomed;
    TakeExpired(Clock::now(), doomed);
    if (!doomed.empty()) {
      lk.unlock();
      doomed.clear();
      pool_cv_.notify_all();
      lk.lock();
      continue;
    }
    auto next = NextExpiry();
    reaper_wakes_at_ = next.value_or(Clock::time_point::max());
    if (next) {
      reaper_cv_.wait_until(lk, *next);
    } else {
      reaper_cv_.wait(lk);
    }
  }
}

namespace {

// The server's primary message and SQLSTATE; the detail lines are left
// out, since they quote the values of the failing row.
Error ResultError(const PGresult* res, PGconn* pg, const std::vector<std::string>& secrets) {
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* severity = res != nullptr ? PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  std::string message;
  if (primary != nullptr) {
    message = std::string(severity != nullptr ? severity : "ERROR") + ": " + primary;
    if (state != nullptr) message += " (SQLSTATE " + std::string(state) + ")";
  } else {
    message = OneLine(PQerrorMessage(pg));
    if (message.empty()) message = "postgres: statement failed";
  }
  return Error::Make<PostgresError>(state != nullptr ? state : "", ScrubSecrets(OneLine(message), secrets));
}

bool Succeeded(const PGresult* res) {
  auto st = PQresultStatus(res);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// Cancels the running statement on the server when the context ends.
class CancelOnDone {
 public:
  CancelOnDone(const Context& ctx, PGconn* pg) : ctx_(ctx) {
    if (!ctx.state()) return;
    cancel_ = PQgetCancel(pg);
    if (cancel_ == nullptr) return;
    id_ = ctx.OnDone([c = cancel_] {
      char err[256];
      (void)PQcancel(c, err, sizeof(err));
    });
  }
  void SendNow() {
    if (cancel_ == nullptr) return;
    char err[256];
    (void)PQcancel(cancel_, err, sizeof(err));
  }
  ~CancelOnDone() {
    ctx_.RemoveOnDone(id_);
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
  }
  CancelOnDone(const CancelOnDone&) = delete;
  CancelOnDone& operator=(const CancelOnDone&) = delete;

 private:
  const Context& ctx_;
  PGcancel* cancel_ = nullptr;
  uint64_t id_ = 0;
};

// Waits for the results of the statement just sent. The server is asked to
// cancel it when the context is cancelled or its deadline passes; the wait
// then ends with the server's answer. A lost connection ends it at once.
Result<ResultPtr> Await(PGconn* pg, const Context& ctx, const std::vector<std::string>& secrets) {
  CancelOnDone cancel(ctx, pg);
  bool cancel_sent = false;
  ResultPtr first_error, last;
  while (true) {
    while (PQisBusy(pg) == 1) {
      int timeout_ms = -1;
      if (auto deadline = ctx.Deadline(); deadline && !cancel_sent) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
        if (left <= 0) {
          cancel.SendNow();
          cancel_sent = true;
        } else {
          timeout_ms = static_cast<int>(std::min<long long>(left + 1, 60'000));
        }
      }
      pollfd fd{PQsocket(pg), POLLIN, 0};
      if (fd.fd < 0) break;
      if (::poll(&fd, 1, timeout_ms) < 0 && errno != EINTR) break;
      if (PQconsumeInput(pg) == 0) break;
    }
    PGresult* r = PQgetResult(pg);
    if (r == nullptr) break;
    ResultPtr result(r);
    if (!Succeeded(r) && !first_error) {
      first_error = std::move(result);
    } else {
      last = std::move(result);
    }
    if (PQstatus(pg) == CONNECTION_BAD) break;
  }
  if (ctx.Done() && (first_error || !last)) return Fail(*ctx.Err());
  if (first_error) return Fail(ResultError(first_error.get(), pg, secrets));
  if (!last) return Fail(ResultError(nullptr, pg, secrets));
  return last;
}

// Reads the sync that ends a pipeline and leaves pipeline mode; false when
// the connection did not answer as expected.
bool EndPipeline(PGconn* pg, const Context& ctx) {
  CancelOnDone cancel(ctx, pg);
  // Between the sync and what came before, at most the end of one result.
  for (int i = 0; i < 4; i++) {
    while (PQisBusy(pg) == 1) {
      pollfd fd{PQsocket(pg), POLLIN, 0};
      if (fd.fd < 0 || (::poll(&fd, 1, -1) < 0 && errno != EINTR) || PQconsumeInput(pg) == 0) return false;
    }
    ResultPtr r(PQgetResult(pg));
    if (r && PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) return PQexitPipelineMode(pg) == 1;
    if (PQstatus(pg) == CONNECTION_BAD) return false;
  }
  return false;
}

// What a statement needs of its connection.
struct StatementConn {
  PGconn* pg;
  bool pooled;
  std::unordered_map<std::string, std::string>& statements;
  uint64_t& next_statement;
  bool& begin_pending;
  bool& poisoned;
};

// Runs one statement with its parameters. Directly connected, each text is
// prepared once per connection, which saves the server planning it again.
// Behind a pooler it goes as the unnamed statement: parse, bind and execute
// in one message, so that they reach one server connection and nothing of
// them stays behind for the next client of that connection.
Result<ResultPtr> RunStatement(StatementConn conn, const Context& ctx, std::string_view query, const Args& args,
                               const std::vector<std::string>& secrets) {
  PGconn* pg = conn.pg;
  const bool pooled = conn.pooled;
  auto& statements = conn.statements;
  auto& next_statement = conn.next_statement;
  std::string text_query(query);
  const std::string* name = nullptr;
  if (!pooled) {
    auto it = statements.find(text_query);
    if (it == statements.end()) {
      if (statements.size() >= kMaxCachedStatements) {
        ResultPtr r(PQexec(pg, "DEALLOCATE ALL"));
        statements.clear();
      }
      std::string fresh = "kestrel_" + std::to_string(++next_statement);
      // Parameter types are left to the server, as below.
      ResultPtr prepared(PQprepare(pg, fresh.c_str(), text_query.c_str(), 0, nullptr));
      if (!prepared || !Succeeded(prepared.get())) return Fail(ResultError(prepared.get(), pg, secrets));
      it = statements.emplace(text_query, std::move(fresh)).first;
    }
    name = &it->second;
  }

  std::vector<std::string> text(args.size());
  std::vector<const char*> values(args.size(), nullptr);
  std::vector<int> lengths(args.size(), 0);
  std::vector<int> formats(args.size(), 0);
  for (size_t i = 0; i < args.size(); i++) {
    const auto& v = args[i].storage();
    if (auto* n = std::get_if<int64_t>(&v)) {
      text[i] = std::to_string(*n);
    } else if (auto* d = std::get_if<double>(&v)) {
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%.17g", *d);
      text[i] = buf;
    } else if (auto* s = std::get_if<std::string>(&v)) {
      if (s->find('\0') != std::string::npos) {
        return Fail(Error::New("sql: text parameter " + std::to_string(i + 1) + " holds a NUL byte"));
      }
      values[i] = s->c_str();
      continue;
    } else if (auto* t = std::get_if<Value::TextRef>(&v)) {
      // libpq reads text up to its terminator, which a borrowed text lacks.
      if (t->text.find('\0') != std::string_view::npos) {
        return Fail(Error::New("sql: text parameter " + std::to_string(i + 1) + " holds a NUL byte"));
      }
      text[i] = std::string(t->text);
    } else if (v.index() == 4 || v.index() == 6) {
      // Byte strings go in binary form: no escaping, and an empty one stays empty, not NULL.
      const ByteView b = v.index() == 4 ? ByteView(std::get<Bytes>(v)) : std::get<Value::BytesRef>(v).bytes;
      static const char kEmpty = 0;
      values[i] = b.empty() ? &kEmpty : reinterpret_cast<const char*>(b.data());
      lengths[i] = static_cast<int>(b.size());
      formats[i] = 1;
      continue;
    } else {
      continue;  // NULL
    }
    values[i] = text[i].c_str();
  }
  // A pending BEGIN and the statement travel together in one pipeline, and
  // reach the server (and one server connection behind a pooler) as one
  // message run ending in a sync.
  const bool with_begin = conn.begin_pending;
  conn.begin_pending = false;
  if (with_begin) {
    if (PQenterPipelineMode(pg) == 0 || PQsendQueryParams(pg, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
      conn.poisoned = true;
      return Fail(ResultError(nullptr, pg, secrets));
    }
  }
  // Parameter types are left to the server, which takes them from where
  // each parameter stands, as SQLite's loose typing would.
  const int sent = name != nullptr ? PQsendQueryPrepared(pg, name->c_str(), static_cast<int>(args.size()),
                                                         values.data(), lengths.data(), formats.data(), 0)
                                   : PQsendQueryParams(pg, text_query.c_str(), static_cast<int>(args.size()), nullptr,
                                                       values.data(), lengths.data(), formats.data(), 0);
  if (sent == 0 || (with_begin && PQpipelineSync(pg) == 0)) {
    if (with_begin) conn.poisoned = true;
    return Fail(ResultError(nullptr, pg, secrets));
  }
  if (!with_begin) return Await(pg, ctx, secrets);
  auto begun = Await(pg, ctx, secrets);
  auto result = Await(pg, ctx, secrets);
  if (!EndPipeline(pg, ctx)) conn.poisoned = true;
  if (!begun) return Fail(begun.error());
  return result;
}

}  // namespace

Result<ExecResult> PostgresDatabase::Exec(const Context& ctx, std::string_view query, const Args& args) {
  auto lease = Borrow(ctx);
  if (!lease) return Fail(lease.error());
  Conn& c = lease->conn();
  auto res = RunStatement({c.pg, c.pooled, c.statements, c.next_statement, c.begin_pending, c.poisoned}, ctx, query,
                          args, address_.secrets);
  if (!res) return Fail(res.error());
  ExecResult out;
  const char* tuples = PQcmdTuples(res->get());
  if (tuples != nullptr && *tuples != '\0') out.rows_affected = std::strtoll(tuples, nullptr, 10);
  return out;
}

Result<Rows> PostgresDatabase::Query(const Context& ctx, std::string_view query, const Args& args) {
  auto lease = Borrow(ctx);
  if (!lease) return Fail(lease.error());
  Conn& c = lease->conn();
  auto res = RunStatement({c.pg, c.pooled, c.statements, c.next_statement, c.begin_pending, c.poisoned}, ctx, query,
                          args, address_.secrets);
  if (!res) return Fail(res.error());
  const PGresult* r = res->get();
  Rows out;
  const int ncol = PQnfields(r);
  const int nrow = PQntuples(r);
  out.rows.reserve(nrow);
  for (int row = 0; row < nrow; row++) {
    std::vector<Value> cols(ncol);
    for (int col = 0; col < ncol; col++) cols[col] = DecodeColumn(r, row, col);
    out.rows.emplace_back(std::move(cols));
  }
  return out;
}

Status PostgresDatabase::ExecScript(const Context& ctx, std::string_view script) {
  auto lease = Borrow(ctx);
  if (!lease) return Fail(lease.error());
  Conn& c = lease->conn();
  // Scripts go as simple queries, which a pipeline cannot carry.
  if (c.begin_pending) {
    c.begin_pending = false;
    ResultPtr begin(PQexec(c.pg, "BEGIN"));
    if (!begin || !Succeeded(begin.get())) return Fail(ResultError(begin.get(), c.pg, address_.secrets));
  }
  std::string text(script);
  if (PQsendQuery(c.pg, text.c_str()) == 0) return Fail(ResultError(nullptr, c.pg, address_.secrets));
  auto res = Await(c.pg, ctx, address_.secrets);
  if (!res) return Fail(res.error());
  return Ok();
}

Status PostgresDatabase::DoTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) {
  if (InTxn(ctx)) return fn(ctx);
  if (ctx.Done()) return Fail(*ctx.Err());
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto state = std::make_shared<TxnState>();
  state->conn = std::move(*conn);
  Conn& c = *state->conn;
  {
    std::lock_guard<std::mutex> g(c.mu);
    c.begin_pending = true;
  }
  Status result = RunTxnBody(ctx, state, fn);
  bool committed = false;
  {
    std::lock_guard<std::mutex> g(c.mu);
    if (c.begin_pending) {
      // Nothing ran: there is nothing to commit or take back.
      c.begin_pending = false;
      committed = static_cast<bool>(result);
    } else if (result) {
      ResultPtr commit(PQexec(c.pg, "COMMIT"));
      // A COMMIT of a transaction that failed on the server answers "ROLLBACK".
      if (!commit || !Succeeded(commit.get()) || std::string_view(PQcmdStatus(commit.get())) != "COMMIT") {
        result = commit && Succeeded(commit.get())
                     ? Fail(Error::Make<PostgresError>("25P02", "transaction was rolled back by the server"))
                     : Fail(ResultError(commit.get(), c.pg, address_.secrets));
      } else {
        committed = true;
      }
    } else if (!c.Broken() && PQtransactionStatus(c.pg) != PQTRANS_IDLE) {
      ResultPtr rollback(PQexec(c.pg, "ROLLBACK"));
      if (!rollback || !Succeeded(rollback.get())) {
        auto err = ResultError(rollback.get(), c.pg, address_.secrets);
        result =
            Fail(Error::Wrap(result.error().Message() + " (rollback failed: " + err.Message() + ")", result.error()));
      }
    }
  }
  Release(std::move(state->conn));
  if (!committed) state->on_rollback.Run();
  return result;
}

Status PostgresDatabase::Close() {
  std::vector<IdleConn> idle;
  std::thread reaper;
  {
    std::lock_guard<std::mutex> g(pool_mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    reaper.swap(reaper_);
  }
  pool_cv_.notify_all();
  reaper_cv_.notify_all();
  if (reaper.joinable()) reaper.join();
  return Ok();
}

}  // namespace kestrel::store
