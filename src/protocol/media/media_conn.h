// The media connection: the hosts that serve media and the upload token,
// valid for TTL seconds after it was fetched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/logger.h"
#include "protocol/core/binary/node.h"

namespace kestrel::media {

struct MediaConnHost {
  std::string Hostname;
};

struct MediaConn {
  static constexpr std::string_view kTypeName = "media.MediaConn";
  std::string Auth;  // the upload token: never printed
  int64_t TTL = 0;   // seconds
  int64_t AuthTTL = 0;
  int64_t MaxBuckets = 0;
  Clock::time_point FetchedAt{};
  std::vector<MediaConnHost> Hosts;

  Clock::time_point Expiry() const;
};
void FormatTo(std::string& out, const MediaConn& conn, const FormatSpec& spec);

// The media connection of a "w:m" answer, fetched at `now`.
Result<MediaConn> ParseMediaConn(const binary::Node& response, Clock::time_point now, Logger& log);

}  // namespace kestrel::media
