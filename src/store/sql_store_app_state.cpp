#include "store/container.h"
#include "store/postgres_database.h"
#include "store/sql_store.h"
#include "store/sql_store_util.h"

namespace kestrel::store {

using sqlutil::ExecStatus;

namespace {

constexpr size_t kMACBatchSize = 400;

Result<AppStateSyncKey> ScanSyncKey(Row& row) {
  AppStateSyncKey key;
  if (auto st = row.Scan(key.Data, key.Timestamp, key.Fingerprint); !st) return Fail(st.error());
  return key;
}

}  // namespace

// App-state sync keys

Status SQLStore::PutAppStateSyncKey(const Context& ctx, ByteView id, const AppStateSyncKey& key) {
  return ExecStatus(
      db().Exec(ctx,
                "INSERT INTO kestrel_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) "
                "VALUES ($1, $2, $3, $4, $5) "
                "ON CONFLICT (jid, key_id) DO UPDATE "
                "SET key_data=excluded.key_data, timestamp=excluded.timestamp, fingerprint=excluded.fingerprint "
                "WHERE excluded.timestamp > kestrel_app_state_sync_keys.timestamp",
                {jid_, id, key.Data, key.Timestamp, key.Fingerprint}));
}

Result<std::optional<AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const Context& ctx, ByteView id) {
  auto rows = db().Query(
      ctx, "SELECT key_data, timestamp, fingerprint FROM kestrel_app_state_sync_keys WHERE jid=$1 AND key_id=$2",
      {jid_, id});
  if (!rows) return Fail(rows.error());
  if (rows->rows.empty()) return std::optional<AppStateSyncKey>();
  auto key = ScanSyncKey(rows->rows.front());
  if (!key) return Fail(key.error());
  return std::optional<AppStateSyncKey>(std::move(*key));
}

Result<std::vector<AppStateSyncKey>> SQLStore::GetAllAppStateSyncKeys(const Context& ctx) {
  auto rows = db().Query(
      ctx,
      "SELECT key_data, timestamp, fingerprint FROM kestrel_app_state_sync_keys WHERE jid=$1 ORDER BY timestamp DESC",
      {jid_});
  if (!rows) return Fail(rows.error());
  std::vector<AppStateSyncKey> out;
  for (auto& row : rows->rows) {
    auto key = ScanSyncKey(row);
    if (!key) return Fail(key.error());
    out.push_back(std::move(*key));
  }
  return out;
}

Result<Bytes> SQLStore::GetLatestAppStateSyncKeyID(const Context& ctx) {
  auto row = db().QueryRow(
      ctx, "SELECT key_id FROM kestrel_app_state_sync_keys WHERE jid=$1 ORDER BY timestamp DESC LIMIT 1", {jid_});
  if (!row) {
    if (Is(row.error(), kErrNoRows)) return Bytes();
    return Fail(row.error());
  }
  Bytes id;
  if (auto st = row->Scan(id); !st) return Fail(st.error());
  return id;
}

// App-state versions and mutation MACs

Status SQLStore::PutAppStateVersion(const Context& ctx, const std::string& name, uint64_t version,
                                    const AppStateHash& hash) {
  return ExecStatus(
      db().Exec(ctx,
                "INSERT INTO kestrel_app_state_version (jid, name, version, hash) VALUES ($1, $2, $3, $4) "
                "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash",
                {jid_, name, version, ByteView(hash)}));
}

Result<std::pair<uint64_t, AppStateHash>> SQLStore::GetAppStateVersion(const Context& ctx, const std::string& name) {
  AppStateHash hash{};
  auto row =
      db().QueryRow(ctx, "SELECT version, hash FROM kestrel_app_state_version WHERE jid=$1 AND name=$2", {jid_, name});
  if (!row) {
    if (Is(row.error(), kErrNoRows)) return std::pair<uint64_t, AppStateHash>(0, hash);
    return Fail(row.error());
  }
  uint64_t version = 0;
  Bytes stored;
  if (auto st = row->Scan(version, stored); !st) return Fail(st.error());
  if (stored.size() != hash.size()) return Fail(kErrInvalidLength);
  if (version == 0) return Fail(Errorf("invalid saved app state version 0 for name %s (hash %x)", name, stored));
  std::copy(stored.begin(), stored.end(), hash.begin());
  return std::pair<uint64_t, AppStateHash>(version, hash);
}

Status SQLStore::DeleteAppStateVersion(const Context& ctx, const std::string& name) {
  return ExecStatus(db().Exec(ctx, "DELETE FROM kestrel_app_state_version WHERE jid=$1 AND name=$2", {jid_, name}));
}

Status SQLStore::PutAppStateMutationMACs(const Context& ctx, const std::string& name, uint64_t version,
                                         const std::vector<AppStateMutationMAC>& macs) {
  if (macs.empty()) return Ok();
  const bool postgres = container_->dialect() == Dialect::kPostgres;
  return db().DoTxn(ctx, [&](const Context& tx) -> Status {
    for (size_t start = 0; start < macs.size(); start += kMACBatchSize) {
      size_t n = std::min(macs.size() - start, kMACBatchSize);
      std::string query =
          "INSERT INTO kestrel_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ";
      Args args;
      args.reserve(3 + 2 * n);
      args.emplace_back(jid_);
      args.emplace_back(name);
      args.emplace_back(version);
      for (size_t i = 0; i < n; i++) {
        if (i > 0) query += ",";
        size_t base = 4 + 2 * i;
        query += postgres ? Sprintf("($1, $2, $3, $%d, $%d)", base, base + 1)
                          : Sprintf("(?1, ?2, ?3, ?%d, ?%d)", base, base + 1);
        args.emplace_back(macs[start + i].IndexMAC);
        args.emplace_back(macs[start + i].ValueMAC);
      }
      if (auto r = db().Exec(tx, query, args); !r) return Fail(r.error());
    }
    return Ok();
  });
}

Status SQLStore::DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                            const std::vector<Bytes>& index_macs) {
  if (index_macs.empty()) return Ok();
  if (container_->dialect() == Dialect::kPostgres) {
    return ExecStatus(db().Exec(
        ctx, "DELETE FROM kestrel_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac=ANY($3::bytea[])",
        {jid_, name, PostgresByteaArray(index_macs)}));
  }
  return db().DoTxn(ctx, [&](const Context& tx) -> Status {
    for (size_t start = 0; start < index_macs.size(); start += sqlutil::kMaxListParams) {
      size_t n = std::min(index_macs.size() - start, sqlutil::kMaxListParams);
      Args args;
      args.reserve(2 + n);
      args.emplace_back(jid_);
      args.emplace_back(name);
      for (size_t i = 0; i < n; i++) args.emplace_back(index_macs[start + i]);
      auto r = db().Exec(
          tx,
          Sprintf("DELETE FROM kestrel_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac IN (%s)",
                  sqlutil::Placeholders(3, n)),
          args);
      if (!r) return Fail(r.error());
    }
    return Ok();
  });
}

Result<Bytes> SQLStore::GetAppStateMutationMAC(const Context& ctx, const std::string& name, ByteView index_mac) {
  auto row = db().QueryRow(ctx,
                           "SELECT value_mac FROM kestrel_app_state_mutation_macs "
                           "WHERE jid=$1 AND name=$2 AND index_mac=$3 ORDER BY version DESC LIMIT 1",
                           {jid_, name, index_mac});
  if (!row) {
    if (Is(row.error(), kErrNoRows)) return Bytes();
    return Fail(row.error());
  }
  Bytes mac;
  if (auto st = row->Scan(mac); !st) return Fail(st.error());
  return mac;
}

Status SQLStore::DoAppStateTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) {
  return db().DoTxn(ctx, fn);
}

}  // namespace kestrel::store
