// The cached media connection, refreshed when it has expired or when forced.
// Single-flight: one query is out at a time and every caller that needs a
// fresh connection meanwhile waits for its answer; the mutex is never held
// across the query.
#include "base/format.h"
#include "protocol/core/types/jid.h"
#include "protocol/media/media.h"

namespace kestrel::media {

Result<MediaConn> Media::refreshMediaConn(const Context& ctx, bool force) {
  std::unique_lock<std::mutex> lk(conn_mu_);
  // A forced refresh takes only an answer to a query sent after it was asked.
  const uint64_t asked_after = queries_started_;
  for (;;) {
    if (!force && conn_ && !(host_.Clock()->Now() > conn_->Expiry())) return *conn_;
    if (!in_flight_) break;
    std::shared_ptr<ConnQuery> query = in_flight_;
    conn_waiters_++;
    auto waited = ctx.Wait(lk, conn_cv_, [&] { return query->done; });
    conn_waiters_--;
    if (!waited) return Fail(waited.error());
    if (query->abandoned || (force && query->seq <= asked_after)) continue;
    return *query->result;
  }
  auto query = std::make_shared<ConnQuery>();
  query->seq = ++queries_started_;
  in_flight_ = query;
  lk.unlock();

  std::optional<Result<MediaConn>> result;
  try {
    result.emplace(queryMediaConn(ctx));
  } catch (...) {
    result.emplace(Fail(Error::New("failed to query media connections: unexpected fault")));
  }

  lk.lock();
  if (*result) {
    conn_ = **result;
  } else {
    conn_.reset();
  }
  query->abandoned = !*result && ctx.Done();
  query->result = *result;
  query->done = true;
  in_flight_.reset();
  lk.unlock();
  conn_cv_.notify_all();
  return std::move(*result);
}

int Media::MediaConnWaiters() const {
  std::lock_guard<std::mutex> g(conn_mu_);
  return conn_waiters_;
}

Result<MediaConn> Media::queryMediaConn(const Context& ctx) {
  const ClockPtr clock = host_.Clock();
  core::InfoQuery q;
  q.Namespace = "w:m";
  q.Type = std::string(core::kIQSet);
  q.To = types::kServerJID;
  q.Content = binary::Nodes{binary::Node{"media_conn", {}, {}}};
  auto resp = host_.SendIQ(ctx, std::move(q));
  if (!resp) return Fail(Errorf("failed to query media connections: %w", resp.error()));
  return ParseMediaConn(*resp, clock->Now(), *host_.Log());
}

}  // namespace kestrel::media
