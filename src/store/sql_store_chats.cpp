#include "store/container.h"
#include "store/sql_store.h"
#include "store/sql_store_util.h"

namespace kestrel::store {

using sqlutil::ExecStatus;

namespace {

int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixSeconds(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

}  // namespace

// Chat settings

Status SQLStore::PutChatSetting(const Context& ctx, const types::JID& chat, std::string_view column, Value value) {
  // column is one of this file's fixed names, never outside input.
  return ExecStatus(db().Exec(ctx,
                              Sprintf("INSERT INTO kestrel_chat_settings (our_jid, chat_jid, %s) VALUES ($1, $2, $3) "
                                      "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET %s=excluded.%s",
                                      column, column, column),
                              {jid_, chat.String(), std::move(value)}));
}

Status SQLStore::PutMutedUntil(const Context& ctx, const types::JID& chat, TimePoint muted_until) {
  int64_t value = 0;
  if (muted_until == MutedForever()) {
    value = -1;
  } else if (muted_until != TimePoint{}) {
    value = UnixSeconds(muted_until);
  }
  return PutChatSetting(ctx, chat, "muted_until", value);
}

Status SQLStore::PutPinned(const Context& ctx, const types::JID& chat, bool pinned) {
  return PutChatSetting(ctx, chat, "pinned", pinned);
}

Status SQLStore::PutArchived(const Context& ctx, const types::JID& chat, bool archived) {
  return PutChatSetting(ctx, chat, "archived", archived);
}

Status SQLStore::PutWASARootSecretID(const Context& ctx, const types::JID& chat, const std::string& id) {
  return PutChatSetting(ctx, chat, "wasa_root_secret_id", id);
}

Result<std::string> SQLStore::GetWASARootSecretID(const Context& ctx, const types::JID& chat) {
  auto row =
      db().QueryRow(ctx, "SELECT wasa_root_secret_id FROM kestrel_chat_settings WHERE our_jid=$1 AND chat_jid=$2",
                    {jid_, chat.String()});
  if (!row) {
    if (Is(row.error(), kErrNoRows)) return std::string();
    return Fail(row.error());
  }
  std::string id;
  if (auto st = row->Scan(id); !st) return Fail(st.error());
  return id;
}

Result<LocalChatSettings> SQLStore::GetChatSettings(const Context& ctx, const types::JID& chat) {
  auto rows = db().Query(
      ctx, "SELECT muted_until, pinned, archived FROM kestrel_chat_settings WHERE our_jid=$1 AND chat_jid=$2",
      {jid_, chat.String()});
  if (!rows) return Fail(rows.error());
  LocalChatSettings settings;
  if (rows->rows.empty()) return settings;
  int64_t muted = 0;
  if (auto st = rows->rows.front().Scan(muted, settings.Pinned, settings.Archived); !st) return Fail(st.error());
  settings.Found = true;
  if (muted == -1) {
    settings.MutedUntil = MutedForever();
  } else if (muted != 0) {
    settings.MutedUntil = FromUnixSeconds(muted);
  }
  return settings;
}

// Message secrets

namespace {

// The other form of a JID given as user ($u) and server ($s), looked up in
// the LID map; NULL when there is none, which matches no row.
std::string OtherForm(int user_param, int server_param) {
  return Sprintf(
      "(CASE WHEN $%d='lid' THEN (SELECT pn || '@s.whatsapp.net' FROM kestrel_lid_map WHERE lid=$%d) "
      "WHEN $%d='s.whatsapp.net' THEN (SELECT lid || '@lid' FROM kestrel_lid_map WHERE pn=$%d) END)",
      server_param, user_param, server_param, user_param);
}

}  // namespace

Status SQLStore::PutMessageSecret(const Context& ctx, const types::JID& chat, const types::JID& sender,
                                  const std::string& id, ByteView secret) {
  return ExecStatus(db().Exec(ctx,
                              "INSERT INTO kestrel_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) "
                              "VALUES ($1, $2, $3, $4, $5) "
                              "ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING",
                              {jid_, chat.ToNonAD().String(), sender.ToNonAD().String(), id, secret}));
}

Status SQLStore::PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& inserts) {
  if (inserts.empty()) return Ok();
  return db().DoTxn(ctx, [&](const Context& tx) -> Status {
    for (const auto& ins : inserts) {
      if (ins.Chat.Server.empty() || ins.Sender.Server.empty() || ins.ID.empty() || ins.Secret.empty()) continue;
      if (auto st = PutMessageSecret(tx, ins.Chat, ins.Sender, ins.ID, ins.Secret); !st) return st;
    }
    return Ok();
  });
}

Result<std::pair<Bytes, types::JID>> SQLStore::GetMessageSecret(const Context& ctx, const types::JID& chat,
                                                                const types::JID& sender, const std::string& id) {
  static const std::string kQuery =
      "SELECT key, sender_jid FROM kestrel_message_secrets WHERE our_jid=$1 AND message_id=$4 "
      "AND (chat_jid=$2 OR chat_jid=" +
      OtherForm(5, 6) + ") AND (sender_jid=$3 OR sender_jid=" + OtherForm(7, 8) + ")";
  types::JID c = chat.ToNonAD();
  types::JID s = sender.ToNonAD();
  auto rows = db().Query(ctx, kQuery, {jid_, c.String(), s.String(), id, c.User, c.Server, s.User, s.Server});
  if (!rows) return Fail(rows.error());
  std::pair<Bytes, types::JID> out;
  if (rows->rows.empty()) return out;
  std::string stored_sender;
  if (auto st = rows->rows.front().Scan(out.first, stored_sender); !st) return Fail(st.error());
  auto parsed = types::ParseJID(stored_sender);
  if (!parsed) return Fail(parsed.error());
  out.second = *parsed;
  return out;
}

// Privacy tokens

namespace {

constexpr size_t kTokenBatchSize = 2000;

}  // namespace

Status SQLStore::PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) {
  if (tokens.empty()) return Ok();
  return db().DoTxn(ctx, [&](const Context& tx) -> Status {
    for (size_t start = 0; start < tokens.size(); start += kTokenBatchSize) {
      size_t n = std::min(tokens.size() - start, kTokenBatchSize);
      std::string query =
          "INSERT INTO kestrel_privacy_tokens (our_jid, their_jid, token, timestamp, sender_timestamp) VALUES ";
      Args args;
      args.reserve(1 + 4 * n);
      args.emplace_back(jid_);
      for (size_t i = 0; i < n; i++) {
        const PrivacyToken& t = tokens[start + i];
        if (i > 0) query += ",";
        size_t base = 2 + 4 * i;
        query += Sprintf("($1, $%d, $%d, $%d, $%d)", base, base + 1, base + 2, base + 3);
        args.emplace_back(t.User.ToNonAD().String());
        args.emplace_back(t.Token);
        args.emplace_back(UnixSeconds(t.Timestamp));
        if (t.SenderTimestamp == TimePoint{}) {
          args.emplace_back(nullptr);
        } else {
          args.emplace_back(UnixSeconds(t.SenderTimestamp));
        }
      }
      query +=
          " ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=excluded.token, timestamp=excluded.timestamp, "
          "sender_timestamp=COALESCE(excluded.sender_timestamp, kestrel_privacy_tokens.sender_timestamp) "
          "WHERE excluded.timestamp >= kestrel_privacy_tokens.timestamp";
      if (auto r = db().Exec(tx, query, args); !r) return Fail(r.error());
    }
    return Ok();
  });
}

Result<std::optional<PrivacyToken>> SQLStore::GetPrivacyToken(const Context& ctx, const types::JID& user) {
  static const std::string kQuery =
      "SELECT token, timestamp, sender_timestamp FROM kestrel_privacy_tokens WHERE our_jid=$1 "
      "AND (their_jid=$2 OR their_jid=" +
      OtherForm(3, 4) + ") ORDER BY timestamp DESC LIMIT 1";
  types::JID u = user.ToNonAD();
  auto rows = db().Query(ctx, kQuery, {jid_, u.String(), u.User, u.Server});
  if (!rows) return Fail(rows.error());
  if (rows->rows.empty()) return std::optional<PrivacyToken>();
  PrivacyToken token;
  int64_t ts = 0;
  std::optional<int64_t> sender_ts;
  if (auto st = rows->rows.front().Scan(token.Token, ts, sender_ts); !st) return Fail(st.error());
  token.User = user;
  token.Timestamp = FromUnixSeconds(ts);
  if (sender_ts) token.SenderTimestamp = FromUnixSeconds(*sender_ts);
  return std::optional<PrivacyToken>(std::move(token));
}

Result<int64_t> SQLStore::DeleteExpiredPrivacyTokens(const Context& ctx, TimePoint before) {
  auto r = db().Exec(ctx, "DELETE FROM kestrel_privacy_tokens WHERE our_jid=$1 AND timestamp<$2",
                     {jid_, UnixSeconds(before)});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// NCT salt

Status SQLStore::PutNCTSalt(const Context& ctx, ByteView salt) {
  return ExecStatus(db().Exec(ctx,
                              "INSERT INTO kestrel_nct_salt (our_jid, salt) VALUES ($1, $2) "
                              "ON CONFLICT (our_jid) DO UPDATE SET salt=excluded.salt",
                              {jid_, salt}));
}

Result<Bytes> SQLStore::GetNCTSalt(const Context& ctx) {
  auto row = db().QueryRow(ctx, "SELECT salt FROM kestrel_nct_salt WHERE our_jid=$1", {jid_});
  if (!row) {
    if (Is(row.error(), kErrNoRows)) return Bytes();
    return Fail(row.error());
  }
  Bytes salt;
  if (auto st = row->Scan(salt); !st) return Fail(st.error());
  return salt;
}

Status SQLStore::DeleteNCTSalt(const Context& ctx) {
  return ExecStatus(db().Exec(ctx, "DELETE FROM kestrel_nct_salt WHERE our_jid=$1", {jid_}));
}

}  // namespace kestrel::store
