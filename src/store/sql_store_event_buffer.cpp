#include "store/container.h"
#include "store/sql_store.h"
#include "store/sql_store_util.h"

namespace kestrel::store {

using sqlutil::ExecStatus;

namespace {

constexpr std::chrono::seconds kBufferedEventRetention(14 * 24 * 3600);
constexpr std::chrono::seconds kOutgoingEventRetention(7 * 24 * 3600);

int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<std::optional<BufferedEvent>> SQLStore::GetBufferedEvent(const Context& ctx, const Hash32& ciphertext_hash) {
  auto rows = db().Query(ctx,
                         "SELECT plaintext, server_timestamp, insert_timestamp FROM kestrel_event_buffer "
                         "WHERE our_jid=$1 AND ciphertext_hash=$2",
                         {jid_, ByteView(ciphertext_hash)});
  if (!rows) return Fail(rows.error());
  if (rows->rows.empty()) return std::optional<BufferedEvent>();
  BufferedEvent ev;
  int64_t server_ts = 0, insert_ts = 0;
  if (auto st = rows->rows.front().Scan(ev.Plaintext, server_ts, insert_ts); !st) return Fail(st.error());
  ev.ServerTime = TimePoint(std::chrono::seconds(server_ts));
  ev.InsertTime = TimePoint(std::chrono::milliseconds(insert_ts));
  return std::optional<BufferedEvent>(std::move(ev));
}

Status SQLStore::PutBufferedEvent(const Context& ctx, const Hash32& ciphertext_hash, ByteView plaintext,
                                  TimePoint server_timestamp) {
  return ExecStatus(
      db().Exec(ctx,
                "INSERT INTO kestrel_event_buffer (our_jid, ciphertext_hash, plaintext, server_timestamp, "
                "insert_timestamp) VALUES ($1, $2, $3, $4, $5)",
                {jid_, ByteView(ciphertext_hash), plaintext,
                 std::chrono::duration_cast<std::chrono::seconds>(server_timestamp.time_since_epoch()).count(),
                 UnixMillis(container_->clock()->WallNow())}));
}

Status SQLStore::ClearBufferedEventPlaintext(const Context& ctx, const Hash32& ciphertext_hash) {
  return ExecStatus(db().Exec(ctx,
                              "UPDATE kestrel_event_buffer SET plaintext=NULL WHERE our_jid=$1 AND ciphertext_hash=$2",
                              {jid_, ByteView(ciphertext_hash)}));
}

Status SQLStore::DeleteOldBufferedHashes(const Context& ctx) {
  // Rows of every device go: the hashes only guard against handling one ciphertext twice.
  int64_t cutoff = UnixMillis(container_->clock()->WallNow() - kBufferedEventRetention);
  return ExecStatus(db().Exec(ctx, "DELETE FROM kestrel_event_buffer WHERE insert_timestamp<$1", {cutoff}));
}

Result<std::pair<std::string, Bytes>> SQLStore::GetOutgoingEvent(const Context& ctx, const types::JID& chat,
                                                                 const types::JID& alt_chat, const std::string& id) {
  auto row = db().QueryRow(ctx,
                           "SELECT format, plaintext FROM kestrel_retry_buffer "
                           "WHERE our_jid=$1 AND (chat_jid=$2 OR chat_jid=$3) AND message_id=$4",
                           {jid_, chat.String(), alt_chat.String(), id});
  if (!row) return Fail(row.error());
  std::pair<std::string, Bytes> out;
  if (auto st = row->Scan(out.first, out.second); !st) return Fail(st.error());
  return out;
}

Status SQLStore::AddOutgoingEvent(const Context& ctx, const types::JID& chat, const std::string& id,
                                  const std::string& format, ByteView plaintext) {
  return ExecStatus(
      db().Exec(ctx,
                "INSERT INTO kestrel_retry_buffer (our_jid, chat_jid, message_id, format, plaintext, timestamp) "
                "VALUES ($1, $2, $3, $4, $5, $6) "
                "ON CONFLICT (our_jid, chat_jid, message_id) DO UPDATE "
                "SET format=excluded.format, plaintext=excluded.plaintext, timestamp=excluded.timestamp",
                {jid_, chat.String(), id, format, plaintext, UnixMillis(container_->clock()->WallNow())}));
}

Status SQLStore::DeleteOldOutgoingEvents(const Context& ctx) {
  int64_t cutoff = UnixMillis(container_->clock()->WallNow() - kOutgoingEventRetention);
  return ExecStatus(
      db().Exec(ctx, "DELETE FROM kestrel_retry_buffer WHERE our_jid=$1 AND timestamp<$2", {jid_, cutoff}));
}

}  // namespace kestrel::store
