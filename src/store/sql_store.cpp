#include "store/sql_store.h"

#include "store/container.h"
#include "store/postgres_database.h"
#include "store/sql_store_util.h"

namespace kestrel::store {

using sqlutil::ExecStatus;

const Error kErrInvalidLength = Error::New("database returned byte array with illegal length");

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

namespace {

// All devices of one user: the name followed by ":" and any device number.
std::string UserDevicesPattern(std::string_view name) { return EscapeLike(name) + ":%"; }

}  // namespace

SQLStore::SQLStore(std::shared_ptr<Container> container, std::string jid)
    : container_(std::move(container)), jid_(std::move(jid)) {}

Database& SQLStore::db() const { return container_->db(); }

// Identities

Status SQLStore::PutIdentity(const Context& ctx, const std::string& address, const Key32& key) {
  return ExecStatus(db().Exec(ctx,
                              "INSERT INTO kestrel_identity_keys (our_jid, their_id, identity) VALUES ($1, $2, $3) "
                              "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
                              {jid_, address, ByteView(key)}));
}

Status SQLStore::DeleteAllIdentities(const Context& ctx, const std::string& name) {
  return ExecStatus(db().Exec(ctx,
                              "DELETE FROM kestrel_identity_keys WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'",
                              {jid_, UserDevicesPattern(name)}));
}

Status SQLStore::DeleteIdentity(const Context& ctx, const std::string& address) {
  // An exact comparison: an address holds "_", which LIKE would take as a wildcard.
  return ExecStatus(
      db().Exec(ctx, "DELETE FROM kestrel_identity_keys WHERE our_jid=$1 AND their_id=$2", {jid_, address}));
}

Result<bool> SQLStore::IsTrustedIdentity(const Context& ctx, const std::string& address, const Key32& key) {
  auto row = db().QueryRow(ctx, "SELECT identity FROM kestrel_identity_keys WHERE our_jid=$1 AND their_id=$2",
                           {jid_, address});
  if (!row) {
    if (Is(row.error(), kErrNoRows)) return true;
    return Fail(row.error());
  }
  Bytes existing;
  if (auto st = row->Scan(existing); !st) return Fail(st.error());
  if (existing.size() != 32) return Fail(kErrInvalidLength);
  return std::equal(existing.begin(), existing.end(), key.begin());
}

// Sessions

Result<Bytes> SQLStore::GetSession(const Context& ctx, const std::string& address) {
  auto row = db().QueryRow(ctx, "SELECT session FROM kestrel_sessions WHERE our_jid=$1 AND their_id=$2",
                           {Value::Borrow(jid_), Value::Borrow(address)});
  if (!row) {
    if (Is(row.error(), kErrNoRows)) return Bytes();
    return Fail(row.error());
  }
  Bytes session;
  if (auto st = row->Scan(session); !st) return Fail(st.error());
  return session;
}

Result<bool> SQLStore::HasSession(const Context& ctx, const std::string& address) {
  auto rows = db().Query(ctx, "SELECT true FROM kestrel_sessions WHERE our_jid=$1 AND their_id=$2", {jid_, address});
  if (!rows) return Fail(rows.error());
  return !rows->rows.empty();
}

Result<std::map<std::string, Bytes>> SQLStore::GetManySessions(const Context& ctx,
                                                               const std::vector<std::string>& addresses) {
  std::map<std::string, Bytes> out;
  if (addresses.empty()) return out;
  for (const auto& a : addresses) out.emplace(a, Bytes());
  auto read = [&](const std::string& query, const Args& args) -> Status {
    auto rows = db().Query(ctx, query, args);
    if (!rows) return Fail(rows.error());
    for (auto& row : rows->rows) {
      std::string address;
      Bytes session;
      if (auto st = row.Scan(address, session); !st) return st;
      out[address] = std::move(session);
    }
    return Ok();
  };
  if (container_->dialect() == Dialect::kPostgres) {
    auto st = read("SELECT their_id, session FROM kestrel_sessions WHERE our_jid=$1 AND their_id = ANY($2)",
                   {jid_, PostgresTextArray(addresses)});
    if (!st) return Fail(st.error());
    return out;
  }
  for (size_t start = 0; start < addresses.size(); start += sqlutil::kMaxListParams) {
    size_t n = std::min(addresses.size() - start, sqlutil::kMaxListParams);
    Args args;
    args.reserve(n + 1);
    args.emplace_back(jid_);
    for (size_t i = 0; i < n; i++) args.emplace_back(addresses[start + i]);
    auto st = read(Sprintf("SELECT their_id, session FROM kestrel_sessions WHERE our_jid=$1 AND their_id IN (%s)",
                           sqlutil::Placeholders(2, n)),
                   args);
    if (!st) return Fail(st.error());
  }
  return out;
}

Status SQLStore::PutSession(const Context& ctx, const std::string& address, ByteView session) {
  return ExecStatus(db().Exec(ctx,
                              "INSERT INTO kestrel_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
                              "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                              {Value::Borrow(jid_), Value::Borrow(address), Value::Borrow(session)}));
}

Status SQLStore::PutManySessions(const Context& ctx, const std::map<std::string, Bytes>& sessions) {
  if (sessions.empty()) return Ok();
  if (container_->dialect() == Dialect::kPostgres) {
    // One statement is atomic by itself: no transaction, and one round trip for all of them.
    std::vector<std::string> addresses;
    std::vector<Bytes> records;
    for (const auto& [address, session] : sessions) {
      addresses.push_back(address);
      records.push_back(session);
    }
    return ExecStatus(db().Exec(ctx,
                                "INSERT INTO kestrel_sessions (our_jid, their_id, session) "
                                "SELECT $1, a, s FROM unnest($2::text[], $3::bytea[]) AS t(a, s) "
                                "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                                {jid_, PostgresTextArray(addresses), PostgresByteaArray(records)}));
  }
  return db().DoTxn(ctx, [&](const Context& tx) -> Status {
    for (const auto& [address, session] : sessions) {
      if (auto st = PutSession(tx, address, session); !st) return st;
    }
    return Ok();
  });
}

Status SQLStore::DeleteAllSessions(const Context& ctx, const std::string& name) {
  return ExecStatus(db().Exec(ctx, "DELETE FROM kestrel_sessions WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'",
                              {jid_, UserDevicesPattern(name)}));
}

Status SQLStore::DeleteSession(const Context& ctx, const std::string& address) {
  return ExecStatus(db().Exec(ctx, "DELETE FROM kestrel_sessions WHERE our_jid=$1 AND their_id=$2", {jid_, address}));
}

// Sender keys

Status SQLStore::PutSenderKey(const Context& ctx, const std::string& group, const std::string& user, ByteView session) {
  return ExecStatus(db().Exec(ctx,
                              "INSERT INTO kestrel_sender_keys (our_jid, chat_id, sender_id, sender_key) "
                              "VALUES ($1, $2, $3, $4) "
                              "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
                              {jid_, group, user, session}));
}

Result<Bytes> SQLStore::GetSenderKey(const Context& ctx, const std::string& group, const std::string& user) {
  auto row =
      db().QueryRow(ctx, "SELECT sender_key FROM kestrel_sender_keys WHERE our_jid=$1 AND chat_id=$2 AND sender_id=$3",
                    {jid_, group, user});
  if (!row) {
    if (Is(row.error(), kErrNoRows)) return Bytes();
    return Fail(row.error());
  }
  Bytes key;
  if (auto st = row->Scan(key); !st) return Fail(st.error());
  return key;
}

// PN-to-LID migration

namespace {

// $1 our_jid, $2 the PN rows' LIKE pattern, $3 the LID user, $4 the PN user
// followed by ":". Only the user prefix of a name is rewritten.
constexpr std::string_view kMigrateSessions =
    "INSERT INTO kestrel_sessions (our_jid, their_id, session) "
    "SELECT our_jid, $3 || substr(their_id, length($4)), session FROM kestrel_sessions "
    "WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\' "
    "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session";
constexpr std::string_view kDeleteSessions =
    "DELETE FROM kestrel_sessions WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'";
constexpr std::string_view kMigrateIdentities =
    "INSERT INTO kestrel_identity_keys (our_jid, their_id, identity) "
    "SELECT our_jid, $3 || substr(their_id, length($4)), identity FROM kestrel_identity_keys "
    "WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\' "
    "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity";
constexpr std::string_view kDeleteIdentities =
    "DELETE FROM kestrel_identity_keys WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'";
constexpr std::string_view kMigrateSenderKeys =
    "INSERT INTO kestrel_sender_keys (our_jid, chat_id, sender_id, sender_key) "
    "SELECT our_jid, chat_id, $3 || substr(sender_id, length($4)), sender_key FROM kestrel_sender_keys "
    "WHERE our_jid=$1 AND sender_id LIKE $2 ESCAPE '\\' "
    "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key";
constexpr std::string_view kDeleteSenderKeys =
    "DELETE FROM kestrel_sender_keys WHERE our_jid=$1 AND sender_id LIKE $2 ESCAPE '\\'";

}  // namespace

Result<int64_t> SQLStore::MigrateTable(const Context& ctx, std::string_view migrate, std::string_view del,
                                       const std::string& pn_user, const std::string& lid_user, std::string_view what) {
  std::string pattern = UserDevicesPattern(pn_user);
  auto moved = db().Exec(ctx, migrate, {jid_, pattern, lid_user, pn_user + ":"});
  if (!moved) return Fail(Errorf("failed to migrate %s: %w", what, moved.error()));
  if (auto r = db().Exec(ctx, del, {jid_, pattern}); !r) {
    return Fail(Errorf("failed to delete extra %s: %w", what, r.error()));
  }
  return moved->rows_affected;
}

Status SQLStore::MigratePNToLID(const Context& ctx, const types::JID& pn, const types::JID& lid) {
  std::string pn_user = pn.SignalAddressUser();
  std::string lid_user = lid.SignalAddressUser();
  {
    std::lock_guard<std::mutex> g(migrated_mu_);
    if (!migrated_pn_sessions_.insert(pn_user).second) return Ok();
  }
  int64_t sessions = 0, identities = 0, sender_keys = 0;
  auto st = db().DoTxn(ctx, [&](const Context& tx) -> Status {
    auto s = MigrateTable(tx, kMigrateSessions, kDeleteSessions, pn_user, lid_user, "sessions");
    if (!s) return Fail(s.error());
    auto i = MigrateTable(tx, kMigrateIdentities, kDeleteIdentities, pn_user, lid_user, "identity keys");
    if (!i) return Fail(i.error());
    auto k = MigrateTable(tx, kMigrateSenderKeys, kDeleteSenderKeys, pn_user, lid_user, "sender keys");
    if (!k) return Fail(k.error());
    sessions = *s;
    identities = *i;
    sender_keys = *k;
    return Ok();
  });
  if (!st) return st;
  auto& log = *container_->log();
  if (sessions > 0 || identities > 0 || sender_keys > 0) {
    log.Infof("Migrated %d sessions, %d identity keys and %d sender keys from %s to %s", sessions, identities,
              sender_keys, pn_user, lid_user);
  } else {
    log.Debugf("No sessions or sender keys found to migrate from %s to %s", pn_user, lid_user);
  }
  return Ok();
}

// Event buffer transactions

Status SQLStore::DoDecryptionTxn(const Context& ctx, const std::function<Status(const Context&)>& fn) {
  return db().DoTxn(ctx, fn);
}

}  // namespace kestrel::store
