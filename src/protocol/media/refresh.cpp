// The cached media connection, refreshed when it has expired or when forced.
#include "base/format.h"
#include "protocol/core/types/jid.h"
#include "protocol/media/media.h"

namespace kestrel::media {

Result<MediaConn> Media::refreshMediaConn(const Context& ctx, bool force) {
  // Held across the query on purpose: callers after expiry wait for one answer.
  std::lock_guard<std::mutex> g(conn_mu_);
  const ClockPtr clock = host_.Clock();
  if (conn_ && !force && !(clock->Now() > conn_->Expiry())) return *conn_;
  core::InfoQuery q;
  q.Namespace = "w:m";
  q.Type = std::string(core::kIQSet);
  q.To = types::kServerJID;
  q.Content = binary::Nodes{binary::Node{"media_conn", {}, {}}};
  auto resp = host_.SendIQ(ctx, std::move(q));
  if (!resp) {
    conn_.reset();
    return Fail(Errorf("failed to query media connections: %w", resp.error()));
  }
  auto conn = ParseMediaConn(*resp, clock->Now(), *host_.Log());
  if (!conn) {
    conn_.reset();
    return Fail(conn.error());
  }
  conn_ = *conn;
  return *conn;
}

}  // namespace kestrel::media
