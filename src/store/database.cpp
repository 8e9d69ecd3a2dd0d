#include "store/database.h"

#include <limits>

namespace kestrel::store {

const Error kErrNoRows = Error::New("sql: no rows in result set");

namespace {

const char* KindName(const Value& v) {
  switch (v.storage().index()) {
    case 0:
      return "NULL";
    case 1:
      return "int64";
    case 2:
      return "float64";
    case 3:
    case 5:
      return "string";
    default:
      return "[]uint8";
  }
}

Error Unsupported(const Value& v, const char* target) {
  return Error::New(std::string("converting ") + KindName(v) + " to " + target + " is unsupported");
}

}  // namespace

Status ScanValue(Value& v, int64_t& out) {
  if (auto* i = std::get_if<int64_t>(&v.storage())) {
    out = *i;
    return Ok();
  }
  return Fail(Unsupported(v, "int64"));
}

Status ScanValue(Value& v, int& out) {
  int64_t i = 0;
  if (auto st = ScanValue(v, i); !st) return st;
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
    return Fail(
        Error::New("converting driver.Value type int64 (\"" + std::to_string(i) + "\") to a int: value out of range"));
  }
  out = static_cast<int>(i);
  return Ok();
}

Status ScanValue(Value& v, uint32_t& out) {
  int64_t i = 0;
  if (auto st = ScanValue(v, i); !st) return st;
  if (i < 0 || i > std::numeric_limits<uint32_t>::max()) {
    return Fail(Error::New("converting driver.Value type int64 (\"" + std::to_string(i) +
                           "\") to a uint32: value out of range"));
  }
  out = static_cast<uint32_t>(i);
  return Ok();
}

Status ScanValue(Value& v, uint64_t& out) {
  int64_t i = 0;
  if (auto st = ScanValue(v, i); !st) return st;
  out = static_cast<uint64_t>(i);
  return Ok();
}

Status ScanValue(Value& v, bool& out) {
  int64_t i = 0;
  if (auto st = ScanValue(v, i); !st) return Fail(Unsupported(v, "bool"));
  out = i != 0;
  return Ok();
}

Status ScanValue(Value& v, double& out) {
  if (auto* d = std::get_if<double>(&v.storage())) {
    out = *d;
    return Ok();
  }
  if (auto* i = std::get_if<int64_t>(&v.storage())) {
    out = static_cast<double>(*i);
    return Ok();
  }
  return Fail(Unsupported(v, "float64"));
}

Status ScanValue(Value& v, std::string& out) {
  if (auto* s = std::get_if<std::string>(&v.storage())) {
    out = std::move(*s);
    return Ok();
  }
  if (auto* b = std::get_if<Bytes>(&v.storage())) {
    out.assign(b->begin(), b->end());
    return Ok();
  }
  if (auto* i = std::get_if<int64_t>(&v.storage())) {
    out = std::to_string(*i);
    return Ok();
  }
  return Fail(Unsupported(v, "string"));
}

Status ScanValue(Value& v, Bytes& out) {
  if (v.IsNull()) {
    out.clear();
    return Ok();
  }
  if (auto* b = std::get_if<Bytes>(&v.storage())) {
    out = std::move(*b);
    return Ok();
  }
  if (auto* s = std::get_if<std::string>(&v.storage())) {
    out.assign(s->begin(), s->end());
    return Ok();
  }
  return Fail(Unsupported(v, "[]uint8"));
}

void RollbackHooks::Add(const void* key, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& hook : hooks_) {
    if (hook.first == key) return;
  }
  hooks_.emplace_back(key, std::move(fn));
}

void RollbackHooks::Run() {
  std::vector<std::pair<const void*, std::function<void()>>> hooks;
  {
    std::lock_guard<std::mutex> g(mu_);
    hooks.swap(hooks_);
  }
  for (auto& [key, fn] : hooks) fn();
}

OpenTxn* Database::FindTxn(const Context& ctx) const {
  auto* txn = static_cast<OpenTxn*>(ctx.Value(this).get());
  return txn != nullptr && txn->open.load() ? txn : nullptr;
}

void Database::OnRollback(const Context& ctx, const void* key, std::function<void()> fn) {
  if (auto* txn = FindTxn(ctx)) txn->on_rollback.Add(key, std::move(fn));
}

Status Database::RunTxnBody(const Context& ctx, const std::shared_ptr<OpenTxn>& txn,
                            const std::function<Status(const Context&)>& fn) {
  Context txn_ctx = WithValue(ctx, this, txn);
  Status result = Ok();
  try {
    result = fn(txn_ctx);
  } catch (const std::exception& e) {
    result = Fail(Error::New(std::string("exception in transaction: ") + e.what()));
  } catch (...) {
    result = Fail(Error::New("exception in transaction"));
  }
  txn->open = false;
  return result;
}

Result<Row> Database::QueryRow(const Context& ctx, std::string_view query, const Args& args) {
  auto rows = Query(ctx, query, args);
  if (!rows) return Fail(rows.error());
  if (rows->rows.empty()) return Fail(kErrNoRows);
  return std::move(rows->rows.front());
}

}  // namespace kestrel::store
