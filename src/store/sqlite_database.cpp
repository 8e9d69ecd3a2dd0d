#include "store/sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <utility>

namespace kestrel::store {

namespace {

// Prepared statements are kept per text; statements with generated IN lists
// could otherwise grow the cache without bound.
constexpr size_t kMaxCachedStatements = 256;

// The cast is needed because std::isalnum is undefined for negative values, which a plain char can
// hold for bytes above 127.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each '%' needs two hex digits after it: "a%20b" becomes "a b", while "%4" and "%zz" fail.
Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) {
      return Fail(Error::New("invalid escape in database address"));
    }
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail(Error::New("invalid escape in database address"));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// "NAME(VALUE)" -> "PRAGMA NAME=VALUE".
Result<std::string> PragmaStatement(std::string_view spec) {
  auto open = spec.find('(');
  // An empty spec has no '(' and fails on the first test, so back() is never called on it.
  if (open == std::string_view::npos || open == 0 || spec.back() != ')') {
    return Fail(Error::New("invalid _pragma parameter in database address"));
  }
  std::string_view name = spec.substr(0, open);
  // The 2 accounts for both parentheses: "foreign_keys(1)" has size 15 and open is 12, which
  // leaves one character.
  std::string_view value = spec.substr(open + 1, spec.size() - open - 2);
  for (char c : name) {
    if (!IsWordChar(c)) return Fail(Error::New("invalid pragma name in database address"));
  }
  if (value.empty()) return Fail(Error::New("invalid pragma value in database address"));
  for (char c : value) {
    if (!IsWordChar(c) && c != '-' && c != '.') return Fail(Error::New("invalid pragma value in database address"));
  }
  return "PRAGMA " + std::string(name) + "=" + std::string(value);
}

// Prefers the connection's own message and falls back to the generic text for rc when there is no
// handle. The text is returned as a copy because SQLite may overwrite its buffer on the next call.
std::string SqliteMessage(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  if (msg == nullptr || *msg == '\0') msg = sqlite3_errstr(rc);
  return msg;
}

}  // namespace

std::string RewritePlaceholders(std::string_view query) {
  std::string out(query);
  // Comparing i + 1 with the size, rather than i with size - 1, keeps an empty query from wrapping
  // around. The length never changes: "$12" becomes "?12".
  for (size_t i = 0; i + 1 < out.size(); i++) {
    if (out[i] == '$' && std::isdigit(static_cast<unsigned char>(out[i + 1]))) out[i] = '?';
  }
  return out;
}

Result<SqliteAddress> ParseSqliteAddress(std::string_view address) {
  SqliteAddress addr;
  if (!address.starts_with("file:")) {
    addr.uri = std::string(address);
    if (address != ":memory:") addr.path = std::string(address);
    return addr;
  }
  std::string_view rest = address.substr(5);
  std::string_view path_part = rest;
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path_part = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  if (auto h = path_part.find('#'); h != std::string_view::npos) path_part = path_part.substr(0, h);
  std::string_view file_path = path_part;
  if (file_path.starts_with("//")) {
    auto slash = file_path.find('/', 2);
    std::string_view authority = file_path.substr(2, slash == std::string_view::npos ? file_path.npos : slash - 2);
    if (!authority.empty() && authority != "localhost") {
      return Fail(Error::New("invalid uri authority: " + std::string(authority)));
    }
    file_path = slash == std::string_view::npos ? std::string_view() : file_path.substr(slash);
  }
  auto decoded = PercentDecode(file_path);
  if (!decoded) return Fail(decoded.error());
  addr.path = *decoded;
  if (addr.path == ":memory:") addr.path.clear();

  std::string kept;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (param.empty()) continue;
    auto eq = param.find('=');
    std::string_view key = param.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
    if (key == "_pragma") {
      auto value = PercentDecode(raw_value);
      if (!value) return Fail(value.error());
      auto stmt = PragmaStatement(*value);
      if (!stmt) return Fail(stmt.error());
      addr.pragmas.push_back(std::move(*stmt));
      continue;
    }
    if (key == "mode") {
      // A memory database has no file even when the address gives a name, and an empty path stops
      // Open from creating one.
      if (raw_value == "memory") addr.path.clear();
      if (raw_value == "ro") addr.read_only = true;
    }
    if (key == "immutable" && raw_value != "0") addr.read_only = true;
    if (key == "vfs") addr.path.clear();  // another VFS decides where (and whether) files exist
    if (!kept.empty()) kept += '&';
    kept += param;
  }
  // The path goes back in its escaped form because SQLite decodes URIs itself; only addr.path,
  // which is meant for open(), is decoded.
  addr.uri = "file:" + std::string(path_part);
  if (!kept.empty()) addr.uri += "?" + kept;
  return addr;
}

void SqliteDatabase::StmtDeleter::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

struct SqliteDatabase::TxnState : OpenTxn {
};

Result<std::shared_ptr<SqliteDatabase>> SqliteDatabase::Open(std::string_view address) {
  auto addr = ParseSqliteAddress(address);
  if (!addr) return Fail(addr.error());
  if (!addr->path.empty() && !addr->read_only) {
    // Create the file ourselves so that it is never readable by others: it
    // holds private keys. An existing file keeps its mode.
    int fd = ::open(addr->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A failed open is not reported here, since sqlite3_open_v2 goes on to try the same database
    // and returns its own error.
    if (fd >= 0) ::close(fd);
  }
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's per-connection locking, so calls on this handle must be serialized
  // by stmt_mu_.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (address.starts_with("file:")) flags |= SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(addr->uri.c_str(), &raw, flags, nullptr);
  // Ownership is taken before rc is checked because SQLite usually hands back a handle even when
  // opening fails, and that handle must still be closed. The destructor does so on each early
  // return below.
  std::shared_ptr<SqliteDatabase> db(new SqliteDatabase(raw));
  if (rc != SQLITE_OK) {
    return Fail(Error::Make<SqliteError>(rc, rc, "failed to open database: " + SqliteMessage(raw, rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  for (const auto& pragma : addr->pragmas) {
    if (auto st = db->ExecRaw(pragma.c_str()); !st) {
      return Fail(Error::Wrap("failed to run " + pragma + ": " + st.error().Message(), st.error()));
    }
  }
  return db;
}

SqliteDatabase::~SqliteDatabase() { (void)Close(); }

Status SqliteDatabase::Close() {
  std::lock_guard<std::mutex> g(stmt_mu_);
  // Statements must be finalized before the close, as sqlite3_close refuses with SQLITE_BUSY while
  // any remain. After such a refusal db_ stays set, so Close can be called again; once closed, a
  // repeated call succeeds.
  stmts_.clear();
  if (db_ == nullptr) return Ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  db_ = nullptr;
  return Ok();
}

// The low byte of an extended code is the primary code: 2067 (a UNIQUE violation) & 0xff gives 19,
// SQLITE_CONSTRAINT. Call this before using the connection again, because the details are read
// from its most recent error.
Error SqliteDatabase::LastError(int rc) const {
  int ext = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
  return Error::Make<SqliteError>(rc & 0xff, ext, SqliteMessage(db_, rc));
}

Status SqliteDatabase::ExecRaw(const char* sql) {
  if (db_ == nullptr) return Fail(Error::New("sql: database is closed"));
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return Ok();
}

// The returned pointer belongs to the cache and is valid only while stmt_mu_ stays held, since a
// later Prepare, ExecScript or Close may finalize it. SQLite compiles just the first statement of
// the text, so SQL with several statements belongs in ExecScript.
Result<sqlite3_stmt*> SqliteDatabase::Prepare(std::string_view query) {
  if (db_ == nullptr) return Fail(Error::New("sql: database is closed"));
  if (auto it = stmts_.find(query); it != stmts_.end()) return it->second.get();
  const std::string text = RewritePlaceholders(query);
  sqlite3_stmt* raw = nullptr;
  int rc =
      sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  // SQLite reports success with a null statement when the text holds only blanks or comments.
  if (raw == nullptr) return Fail(Error::New("sql: empty statement"));
  // The whole cache goes at once. No statement is in use at this point, because callers hold
  // stmt_mu_ until they have reset theirs.
  if (stmts_.size() >= kMaxCachedStatements) stmts_.clear();
  auto* stmt = raw;
  stmts_.emplace(std::string(query), StmtPtr(raw));
  return stmt;
}

Status SqliteDatabase::Bind(sqlite3_stmt* stmt, const Args& args) {
  // This is the highest parameter number, not the number of uses, so a query with $1, $2 and $1
  // again wants two arguments.
  int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(want) != args.size()) {
    return Fail(Error::New("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size())));
  }
  for (size_t i = 0; i < args.size(); i++) {
    int idx = static_cast<int>(i) + 1;
    const auto& v = args[i].storage();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, idx);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, idx, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      // SQLITE_STATIC makes SQLite keep the pointer without copying, so args must outlive the
      // stepping. StmtReset drops the bindings before the caller can release them.
      rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Bytes>(&v)) {
      // An empty blob must stay an empty blob, not NULL.
      rc = b->empty() ? sqlite3_bind_zeroblob(stmt, idx, 0)
                      : sqlite3_bind_blob64(stmt, idx, b->data(), b->size(), SQLITE_STATIC);
    } else if (auto* t = std::get_if<Value::TextRef>(&v)) {
      rc = sqlite3_bind_text64(stmt, idx, t->text.data(), t->text.size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (auto* r = std::get_if<Value::BytesRef>(&v)) {
      rc = r->bytes.empty() ? sqlite3_bind_zeroblob(stmt, idx, 0)
                            : sqlite3_bind_blob64(stmt, idx, r->bytes.data(), r->bytes.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return Fail(LastError(rc));
  }
  return Ok();
}

// Takes the connection for one statement unless the context's transaction
// already holds it.
class SqliteDatabase::ConnLock {
 public:
  // Inside the context's own transaction DoTxn already holds conn_mu_, and locking the
  // non-recursive mutex again would hang. stmt_mu_ is taken in either case.
  ConnLock(SqliteDatabase& db, const Context& ctx) : db_(db), owned_(!db.InTxn(ctx)) {
    if (owned_) db_.conn_mu_.lock();
    db_.stmt_mu_.lock();
  }
  ~ConnLock() {
    db_.stmt_mu_.unlock();
    if (owned_) db_.conn_mu_.unlock();
  }
  ConnLock(const ConnLock&) = delete;
  ConnLock& operator=(const ConnLock&) = delete;

 private:
  SqliteDatabase& db_;
  bool owned_;
};

namespace {

// Resets a cached statement and drops its bindings when the call ends.
struct StmtReset {
  sqlite3_stmt* stmt;
  ~StmtReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

// A context that is already done fails before waiting for a lock.
Result<ExecResult> SqliteDatabase::Exec(const Context& ctx, std::string_view query, const Args& args) {
  if (ctx.Done()) return Fail(*ctx.Err());
  ConnLock lock(*this, ctx);
  auto stmt = Prepare(query);
  if (!stmt) return Fail(stmt.error());
  // Declared after lock and therefore destroyed first, so the statement is reset while stmt_mu_ is
  // still held.
  StmtReset reset{*stmt};
  if (auto st = Bind(*stmt, args); !st) return Fail(st.error());
  int rc;
  // Rows, such as those of a RETURNING clause, are discarded, but stepping must go on until the
  // statement completes.
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(LastError(rc));
  // Both values belong to the connection, so they are read before the lock is released and another
  // statement can change them. They describe the latest insert, update or delete, and other
  // statements leave them as they were.
  return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

Result<Rows> SqliteDatabase::Query(const Context& ctx, std::string_view query, const Args& args) {
  if (ctx.Done()) return Fail(*ctx.Err());
  ConnLock lock(*this, ctx);
  auto stmt = Prepare(query);
  if (!stmt) return Fail(stmt.error());
  sqlite3_stmt* s = *stmt;
  StmtReset reset{s};
  if (auto st = Bind(s, args); !st) return Fail(st.error());
  Rows out;
  int ncol = sqlite3_column_count(s);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::vector<Value> cols(ncol);
    for (int i = 0; i < ncol; i++) {
      switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER:
          cols[i] = Value(static_cast<int64_t>(sqlite3_column_int64(s, i)));
          break;
        case SQLITE_FLOAT:
          cols[i] = Value(sqlite3_column_double(s, i));
          break;
        case SQLITE_TEXT: {
          // The text is fetched before its length, the order SQLite asks for, and copied because
          // the pointer dies with the next step.
          auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
          cols[i] = Value(std::string(p, sqlite3_column_bytes(s, i)));
          break;
        }
        case SQLITE_BLOB: {
          auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
          int n = sqlite3_column_bytes(s, i);
          // SQLite returns a null pointer for a zero-length blob, which becomes empty Bytes here.
          cols[i] = Value(p == nullptr ? Bytes() : Bytes(p, p + n));
          break;
        }
        // What remains is SQLITE_NULL, which keeps the default-constructed Value.
        default:
          break;
      }
    }
    out.rows.emplace_back(std::move(cols));
  }
  if (rc != SQLITE_DONE) return Fail(LastError(rc));
  return out;
}

Status SqliteDatabase::ExecScript(const Context& ctx, std::string_view script) {
  if (ctx.Done()) return Fail(*ctx.Err());
  ConnLock lock(*this, ctx);
  // Schema changes invalidate prepared statements; SQLite re-prepares them,
  // but dropping the cache keeps stale plans from piling up.
  stmts_.clear();
  // The copy supplies the terminating NUL that sqlite3_exec needs and a string_view does not
  // promise. Execution stops at the first failing statement, and outside a transaction the earlier
  // ones stay applied.
  std::string text(script);
  return ExecRaw(text.c_str());
}

// A nested call simply joins the outer transaction with no savepoint, so its failure undoes
// nothing unless the outer fn fails too. fn must pass on the context it receives: a statement run
// with the outer one would wait for conn_mu_, which this call holds until it returns.
Status SqliteDatabase::DoTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) {
  if (InTxn(ctx)) return fn(ctx);
  if (ctx.Done()) return Fail(*ctx.Err());
  std::unique_lock<std::mutex> conn(conn_mu_);
  {
    std::lock_guard<std::mutex> g(stmt_mu_);
    // IMMEDIATE takes SQLite's write lock now, so a competing writer shows up here and not halfway
    // through fn. stmt_mu_ is released before the body runs because the body's statements lock it
    // themselves.
    if (auto st = ExecRaw("BEGIN IMMEDIATE"); !st) return st;
  }
  auto state = std::make_shared<TxnState>();
  Status result = RunTxnBody(ctx, state, fn);
  bool committed = false;
  {
    std::lock_guard<std::mutex> g(stmt_mu_);
    if (result) {
      // A failed COMMIT can leave the transaction open, so it is rolled back, and the caller gets
      // the commit error.
      if (auto st = ExecRaw("COMMIT"); !st) {
        (void)ExecRaw("ROLLBACK");
        result = st;
      } else {
        committed = true;
      }
    } else if (sqlite3_get_autocommit(db_) == 0) {
      // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail;
      // autocommit being off shows that one is still open.
      if (auto st = ExecRaw("ROLLBACK"); !st) {
        result = Fail(
            Error::Wrap(result.error().Message() + " (rollback failed: " + st.error().Message() + ")", result.error()));
      }
    }
  }
  // Outside the statement lock: the hooks take store locks, which are held
  // around statements elsewhere.
  if (!committed) state->on_rollback.Run();
  return result;
}

}  // namespace kestrel::store
