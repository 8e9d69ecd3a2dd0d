#include "store/container.h"
#include "store/sql_store.h"
#include "store/sql_store_util.h"

namespace kestrel::store {

using sqlutil::ExecStatus;

namespace {

Result<PreKey> ScanPreKey(Row& row) {
  uint32_t id = 0;
  Bytes priv;
  if (auto st = row.Scan(id, priv); !st) return Fail(st.error());
  if (priv.size() != 32) return Fail(kErrInvalidLength);
  auto kp = NewKeyPairFromPrivateKey(priv);
  if (!kp) return Fail(kp.error());
  return PreKey{*kp, id, std::nullopt};
}

}  // namespace

// The prekey lock orders callers of this process only, and it is let go
// before the transaction commits. On PostgreSQL, where other connections
// run at the same time, the device row is locked as well until the
// transaction ends, so that no two transactions read the same highest id.
// It is taken before the prekey lock: a transaction that already holds it
// never waits for a caller that holds the prekey lock.
Status SQLStore::LockPreKeyAllocation(const Context& tx) {
  if (container_->dialect() != Dialect::kPostgres) return Ok();
  auto r = db().Query(tx, "SELECT 1 FROM kestrel_device WHERE jid=$1 FOR NO KEY UPDATE", {jid_});
  if (!r) return Fail(Errorf("failed to lock prekey IDs: %w", r.error()));
  return Ok();
}

Result<uint32_t> SQLStore::NextPreKeyID(const Context& ctx) {
  auto row = db().QueryRow(ctx, "SELECT MAX(key_id) FROM kestrel_pre_keys WHERE jid=$1", {jid_});
  std::optional<uint32_t> max_id;
  if (!row) return Fail(Errorf("failed to query next prekey ID: %w", row.error()));
  if (auto st = row->Scan(max_id); !st) return Fail(Errorf("failed to query next prekey ID: %w", st.error()));
  return max_id.value_or(0) + 1;
}

Result<PreKey> SQLStore::GenPreKey(const Context& ctx, uint32_t id, bool uploaded) {
  PreKey key = NewPreKey(id);
  auto r = db().Exec(ctx, "INSERT INTO kestrel_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4)",
                     {jid_, id, ByteView(key.KeyPair.Priv), uploaded});
  if (!r) return Fail(r.error());
  return key;
}

Result<std::vector<PreKey>> SQLStore::GetOrGenPreKeys(const Context& ctx, uint32_t count) {
  return sqlutil::WithConn<std::vector<PreKey>>(db(), ctx, [&](const Context& tx) -> Result<std::vector<PreKey>> {
    if (auto st = LockPreKeyAllocation(tx); !st) return Fail(st.error());
    std::lock_guard<std::mutex> g(prekey_mu_);
    auto rows = db().Query(
        tx, "SELECT key_id, key FROM kestrel_pre_keys WHERE jid=$1 AND uploaded=false ORDER BY key_id LIMIT $2",
        {jid_, count});
    if (!rows) return Fail(Errorf("failed to query existing prekeys: %w", rows.error()));
    std::vector<PreKey> keys;
    keys.reserve(count);
    for (auto& row : rows->rows) {
      auto key = ScanPreKey(row);
      if (!key) return Fail(Errorf("failed to query existing prekeys: %w", key.error()));
      keys.push_back(std::move(*key));
    }
    if (keys.size() < count) {
      auto next = NextPreKeyID(tx);
      if (!next) return Fail(next.error());
      uint32_t missing = count - static_cast<uint32_t>(keys.size());
      for (uint32_t i = 0; i < missing; i++) {
        auto key = GenPreKey(tx, *next + i, false);
        if (!key) return Fail(Errorf("failed to generate prekey: %w", key.error()));
        keys.push_back(std::move(*key));
      }
    }
    return keys;
  });
}

Result<PreKey> SQLStore::GenOnePreKey(const Context& ctx) {
  return sqlutil::WithConn<PreKey>(db(), ctx, [&](const Context& tx) -> Result<PreKey> {
    if (auto st = LockPreKeyAllocation(tx); !st) return Fail(st.error());
    std::lock_guard<std::mutex> g(prekey_mu_);
    auto next = NextPreKeyID(tx);
    if (!next) return Fail(next.error());
    return GenPreKey(tx, *next, true);
  });
}

Result<std::optional<PreKey>> SQLStore::GetPreKey(const Context& ctx, uint32_t id) {
  auto rows = db().Query(ctx, "SELECT key_id, key FROM kestrel_pre_keys WHERE jid=$1 AND key_id=$2", {jid_, id});
  if (!rows) return Fail(rows.error());
  if (rows->rows.empty()) return std::optional<PreKey>();
  auto key = ScanPreKey(rows->rows.front());
  if (!key) return Fail(key.error());
  return std::optional<PreKey>(std::move(*key));
}

Status SQLStore::RemovePreKey(const Context& ctx, uint32_t id) {
  return ExecStatus(db().Exec(ctx, "DELETE FROM kestrel_pre_keys WHERE jid=$1 AND key_id=$2", {jid_, id}));
}

Status SQLStore::MarkPreKeysAsUploaded(const Context& ctx, uint32_t up_to_id) {
  return ExecStatus(
      db().Exec(ctx, "UPDATE kestrel_pre_keys SET uploaded=true WHERE jid=$1 AND key_id<=$2", {jid_, up_to_id}));
}

Result<int> SQLStore::UploadedPreKeyCount(const Context& ctx) {
  auto row = db().QueryRow(ctx, "SELECT COUNT(*) FROM kestrel_pre_keys WHERE jid=$1 AND uploaded=true", {jid_});
  if (!row) return Fail(row.error());
  int count = 0;
  if (auto st = row->Scan(count); !st) return Fail(st.error());
  return count;
}

}  // namespace kestrel::store
