/*
 * Turns the server's answer into a MediaConn, works out when it runs out, and prints it without
 * its token. ParseMediaConn stamps the caller's time into FetchedAt, and Expiry counts from there.
 */
#include "protocol/media/media_conn.h"

#include <algorithm>
#include <limits>

namespace kestrel::media {

// A negative TTL counts as 0, so the connection expires the moment it was fetched. A TTL of 300
// gives FetchedAt plus five minutes.
Clock::time_point MediaConn::Expiry() const {
  // A hostile TTL must not overflow the time point.
  constexpr int64_t kMaxTTL = int64_t{10} * 365 * 24 * 3600;
  return FetchedAt + std::chrono::seconds(std::clamp<int64_t>(TTL, 0, kMaxTTL));
}

void FormatTo(std::string& out, const MediaConn& conn, const FormatSpec& spec) {
  std::vector<std::string> hosts;
  for (const auto& h : conn.Hosts) hosts.push_back(h.Hostname);
  FieldWriter(out, spec, MediaConn::kTypeName)
      .Field("Auth", Redacted{})
      .Field("TTL", conn.TTL)
      .Field("AuthTTL", conn.AuthTTL)
      .Field("MaxBuckets", conn.MaxBuckets)
      .Field("Hosts", hosts)
      .Done();
}

Result<MediaConn> ParseMediaConn(const binary::Node& response, Clock::time_point now, Logger& log) {
  // Only the first child is examined, and a different tag there fails the parse.
  const auto& children = response.GetChildren();
  if (children.empty() || children.front().Tag != "media_conn") {
    return Fail(Error::New("failed to query media connections: unexpected child tag"));
  }
  const binary::Node& mc = children.front();
  auto ag = mc.AttrGetter();
  MediaConn conn;
  conn.Auth = ag.String("auth");
  conn.TTL = ag.Int("ttl");
  conn.AuthTTL = ag.Int("auth_ttl");
  conn.MaxBuckets = ag.Int("max_buckets");
  // The getter gathers failures across the reads above, so one check after the last of them covers
  // all four.
  if (!ag.OK()) return Fail(Errorf("failed to parse media connections: %+v", *ag.Error()));
  conn.FetchedAt = now;
  // Hosts keep the order of the answer. A child with another tag is logged and skipped, but a host
  // whose attributes fail to parse rejects the whole answer. No hosts at all is accepted.
  for (const auto& child : mc.GetChildren()) {
    if (child.Tag != "host") {
      log.Warnf("Unexpected child in media_conn element: %s", child.String());
      continue;
    }
    auto hag = child.AttrGetter();
    std::string hostname = hag.String("hostname");
    if (!hag.OK()) return Fail(Errorf("failed to parse media connection host: %+v", *hag.Error()));
    conn.Hosts.push_back(MediaConnHost{std::move(hostname)});
  }
  return conn;
}

}  // namespace kestrel::media
