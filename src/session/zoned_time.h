// An instant with the zone offset it was written in, and its RFC 3339 text form with the fractional seconds that
// are not zero ("2024-05-01T12:30:00.25+02:00", "Z" for offset zero).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/core/types/timestamp.h"

namespace kestrel::session {

struct ZonedTime {
  types::Timestamp Time;
  int OffsetSeconds = 0;  // east of UTC

  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// The instant in the process's local zone.
ZonedTime LocalTime(types::Timestamp time);

// Fails for years outside 0..9999, which the text form cannot hold.
Result<std::string> FormatRFC3339Nano(const ZonedTime& time);
Result<ZonedTime> ParseRFC3339(std::string_view text);

}  // namespace kestrel::session
