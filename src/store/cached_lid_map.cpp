#include "store/cached_lid_map.h"

#include <mutex>
#include <set>
#include <utility>

#include "store/postgres_database.h"

namespace kestrel::store {

// Lock order: the database connection (a transaction) is always taken before
// mu_, so that a caller already inside a transaction and another thread
// filling the cache can never wait on each other.

namespace {

// Keeps each IN list well below SQLite's parameter limit.
constexpr size_t kMaxListParams = 10000;

types::JID MakeJID(const std::string& user, const types::JID& like, std::string_view server) {
  if (user.empty()) return types::JID();
  return types::JID(user, 0, like.Device, 0, std::string(server));
}

}  // namespace

CachedLIDMap::CachedLIDMap(DatabasePtr db, store::Dialect dialect, LoggerPtr log)
    : db_(std::move(db)), dialect_(dialect), log_(log ? std::move(log) : NewNoopLogger()) {}

void CachedLIDMap::ForgetOnRollback(const Context& tx) {
  db_->OnRollback(tx, this, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      std::unique_lock<std::shared_mutex> lk(self->mu_);
      self->pn_to_lid_.clear();
      self->lid_to_pn_.clear();
    }
  });
}

Result<std::string> CachedLIDMap::Lookup(const Context& ctx, const std::string& user, Cache& forward, Cache& reverse,
                                         std::string_view query) {
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (auto it = forward.find(user); it != forward.end()) return it->second;
    if (cache_filled_) return std::string();
  }
  std::string value;
  auto st = db_->DoTxn(ctx, [&](const Context& tx) -> Status {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (auto it = forward.find(user); it != forward.end()) {
      value = it->second;
      return Ok();
    }
    auto row = db_->QueryRow(tx, query, {user});
    if (!row) {
      if (!Is(row.error(), kErrNoRows)) return Fail(row.error());
    } else if (auto s = row->Scan(value); !s) {
      return s;
    }
    ForgetOnRollback(tx);
    forward[user] = value;
    if (!value.empty()) reverse[value] = user;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return value;
}

Result<types::JID> CachedLIDMap::GetLIDForPN(const Context& ctx, const types::JID& pn) {
  if (pn.Server != types::kDefaultUserServer) return Fail(Errorf("invalid GetLIDForPN call with non-PN JID %s", pn));
  auto lid = Lookup(ctx, pn.User, pn_to_lid_, lid_to_pn_, "SELECT lid FROM kestrel_lid_map WHERE pn=$1");
  if (!lid) return Fail(lid.error());
  return MakeJID(*lid, pn, types::kHiddenUserServer);
}

Result<types::JID> CachedLIDMap::GetPNForLID(const Context& ctx, const types::JID& lid) {
  if (lid.Server != types::kHiddenUserServer) {
    return Fail(Errorf("invalid GetPNForLID call with non-LID JID %s", lid));
  }
  auto pn = Lookup(ctx, lid.User, lid_to_pn_, pn_to_lid_, "SELECT pn FROM kestrel_lid_map WHERE lid=$1");
  if (!pn) return Fail(pn.error());
  return MakeJID(*pn, lid, types::kDefaultUserServer);
}

Result<std::map<types::JID, types::JID>> CachedLIDMap::GetManyLIDsForPNs(const Context& ctx,
                                                                         const std::vector<types::JID>& pns) {
  std::map<types::JID, types::JID> result;
  std::vector<const types::JID*> missing;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    for (const auto& pn : pns) {
      if (pn.Server != types::kDefaultUserServer) continue;
      if (auto it = pn_to_lid_.find(pn.User); it != pn_to_lid_.end()) {
        if (!it->second.empty()) result[pn] = MakeJID(it->second, pn, types::kHiddenUserServer);
      } else if (!cache_filled_) {
        missing.push_back(&pn);
      }
    }
  }
  if (missing.empty()) return result;
  std::vector<std::string> users;
  {
    std::set<std::string> seen;
    for (const auto* pn : missing) {
      if (seen.insert(pn->User).second) users.push_back(pn->User);
    }
  }
  auto st = db_->DoTxn(ctx, [&](const Context& tx) -> Status {
    std::unique_lock<std::shared_mutex> lk(mu_);
    // PostgreSQL takes the whole list as one array parameter.
    const size_t chunk = dialect_ == Dialect::kPostgres ? users.size() : kMaxListParams;
    for (size_t start = 0; start < users.size(); start += chunk) {
      size_t end = std::min(users.size(), start + chunk);
      std::string query;
      Args args;
      if (dialect_ == Dialect::kPostgres) {
        query = "SELECT lid, pn FROM kestrel_lid_map WHERE pn = ANY($1)";
        args.emplace_back(PostgresTextArray(std::vector<std::string>(users.begin() + start, users.begin() + end)));
      } else {
        std::string placeholders;
        for (size_t i = start; i < end; i++) {
          if (!placeholders.empty()) placeholders += ",";
          placeholders += Sprintf("$%d", i - start + 1);
          args.emplace_back(users[i]);
        }
        query = Sprintf("SELECT lid, pn FROM kestrel_lid_map WHERE pn IN (%s)", placeholders);
      }
      auto rows = db_->Query(tx, query, args);
      if (!rows) return Fail(rows.error());
      ForgetOnRollback(tx);
      for (auto& row : rows->rows) {
        std::string lid, pn;
        if (auto s = row.Scan(lid, pn); !s) return s;
        pn_to_lid_[pn] = lid;
        lid_to_pn_[lid] = pn;
        for (const auto* input : missing) {
          if (input->User == pn) result[*input] = MakeJID(lid, *input, types::kHiddenUserServer);
        }
      }
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

Status CachedLIDMap::Store(const Context& ctx, const std::string& lid, const std::string& pn) {
  if (auto r = db_->Exec(ctx, "DELETE FROM kestrel_lid_map WHERE (lid<>$1 AND pn=$2)", {lid, pn}); !r) {
    return Fail(r.error());
  }
  if (auto r = db_->Exec(ctx,
                         "INSERT INTO kestrel_lid_map (lid, pn) VALUES ($1, $2) "
                         "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE kestrel_lid_map.pn<>excluded.pn",
                         {lid, pn});
      !r) {
    return Fail(r.error());
  }
  return Ok();
}

namespace {

void UpdateCaches(std::unordered_map<std::string, std::string>& pn_to_lid,
                  std::unordered_map<std::string, std::string>& lid_to_pn, const std::string& lid,
                  const std::string& pn) {
  std::string prev_lid = pn_to_lid.count(pn) ? pn_to_lid[pn] : std::string();
  std::string prev_pn = lid_to_pn.count(lid) ? lid_to_pn[lid] : std::string();
  pn_to_lid[pn] = lid;
  lid_to_pn[lid] = pn;
  if (!prev_pn.empty() && prev_pn != pn) {
    if (auto it = pn_to_lid.find(prev_pn); it != pn_to_lid.end() && it->second == lid) pn_to_lid.erase(it);
  }
  if (!prev_lid.empty() && prev_lid != lid) {
    if (auto it = lid_to_pn.find(prev_lid); it != lid_to_pn.end() && it->second == pn) lid_to_pn.erase(it);
  }
}

}  // namespace

Status CachedLIDMap::PutLIDMapping(const Context& ctx, const types::JID& lid, const types::JID& pn) {
  if (lid.Server != types::kHiddenUserServer || pn.Server != types::kDefaultUserServer) {
    return Fail(Errorf("invalid PutLIDMapping call %s/%s", lid, pn));
  }
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (auto it = pn_to_lid_.find(pn.User); it != pn_to_lid_.end() && it->second == lid.User) return Ok();
  }
  return db_->DoTxn(ctx, [&](const Context& tx) -> Status {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (auto it = pn_to_lid_.find(pn.User); it != pn_to_lid_.end() && it->second == lid.User) return Ok();
    if (auto st = Store(tx, lid.User, pn.User); !st) return st;
    ForgetOnRollback(tx);
    UpdateCaches(pn_to_lid_, lid_to_pn_, lid.User, pn.User);
    return Ok();
  });
}

Status CachedLIDMap::PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) {
  if (mappings.empty()) return Ok();
  return db_->DoTxn(ctx, [&](const Context& tx) -> Status {
    std::unique_lock<std::shared_mutex> lk(mu_);
    std::vector<std::pair<std::string, std::string>> todo;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& m : mappings) {
      if (m.LID.Server != types::kHiddenUserServer || m.PN.Server != types::kDefaultUserServer) {
        log_->Warnf("Ignoring invalid entry in PutManyLIDMappings (entry_lid=%s, entry_pn=%s)", m.LID, m.PN);
        continue;
      }
      if (auto it = pn_to_lid_.find(m.PN.User); it != pn_to_lid_.end() && it->second == m.LID.User) continue;
      if (!seen.emplace(m.LID.User, m.PN.User).second) continue;
      todo.emplace_back(m.LID.User, m.PN.User);
    }
    if (todo.empty()) return Ok();
    for (const auto& [lid, pn] : todo) {
      if (auto st = Store(tx, lid, pn); !st) return st;
    }
    // The caches change only once every row is written, so a failed batch leaves them as they were.
    ForgetOnRollback(tx);
    for (const auto& [lid, pn] : todo) UpdateCaches(pn_to_lid_, lid_to_pn_, lid, pn);
    return Ok();
  });
}

}  // namespace kestrel::store
