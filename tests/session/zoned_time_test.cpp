/*
 * Checks RFC 3339 text against instants paired with a UTC offset in seconds. Table cases are
 * formatted, compared and parsed back, malformed texts must yield no value, and the local offset
 * is read under a temporarily changed TZ.
 */
#include "session/zoned_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kestrel::session {
namespace {

using namespace std::chrono;

types::Timestamp At(int64_t secs, int64_t nanos = 0) {
  // Seconds and nanoseconds are added before the cast, so At(-1, 500000000) is half a second
  // before the epoch, shown as 23:59:59.5.
  return types::Timestamp(duration_cast<types::Timestamp::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(ZonedTimeTest, FormatTable) {
  struct Case {
    ZonedTime time;
    const char* want;
  } cases[] = {
      {{At(0), 0}, "1970-01-01T00:00:00Z"},
      {{At(1714566600), 7200}, "2024-05-01T14:30:00+02:00"},
      {{At(1714566600, 250000000), 7200}, "2024-05-01T14:30:00.25+02:00"},
      {{At(1714566600, 1), 0}, "2024-05-01T12:30:00.000000001Z"},
      {{At(1714566600, 123456789), -(5 * 3600 + 30 * 60)}, "2024-05-01T07:00:00.123456789-05:30"},
      {{At(-1, 500000000), 0}, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    auto text = FormatRFC3339Nano(c.time);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
    auto back = ParseRFC3339(*text);
    ASSERT_TRUE(back) << c.want;
    // Equality with the whole case means the offset must survive the round trip, not just the
    // instant.
    EXPECT_EQ(*back, c.time) << c.want;
  }
}

TEST(ZonedTimeTest, ParseRejectsMalformedTexts) {
  for (const char* text :
       {"", "2024-05-01", "2024-05-01 14:30:00Z", "2024-05-01T14:30:00", "2024-05-01T14:30:00.Z",
        "2024-05-01T14:30:00.1234567891Z", "2024-13-01T14:30:00Z", "2024-02-30T14:30:00Z", "2024-05-01T24:00:00Z",
        "2024-05-01T14:30:00+2:00", "2024-05-01T14:30:00Zjunk", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
}

TEST(ZonedTimeTest, LocalTimeUsesTheProcessZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  EXPECT_EQ(LocalTime(At(1714566600)).OffsetSeconds, 7200);  // summer time
  // Midnight UTC on 1 January 2024, when Berlin is one hour ahead.
  EXPECT_EQ(LocalTime(At(1704067200)).OffsetSeconds, 3600);
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace kestrel::session
