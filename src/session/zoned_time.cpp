#include "session/zoned_time.h"

#include <time.h>

#include <chrono>
#include <cstdint>

#include "base/format.h"

namespace kestrel::session {

namespace {

using namespace std::chrono;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

bool Digits(std::string_view text, size_t pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

ZonedTime LocalTime(types::Timestamp time) {
  const int64_t secs = FloorDiv(duration_cast<nanoseconds>(time.time_since_epoch()).count(), 1000000000);
  time_t t = static_cast<time_t>(secs);
  struct tm local {};
  int offset = 0;
  if (localtime_r(&t, &local) != nullptr) offset = static_cast<int>(local.tm_gmtoff);
  return ZonedTime{time, offset};
}

Result<std::string> FormatRFC3339Nano(const ZonedTime& time) {
  const int64_t ns = duration_cast<nanoseconds>(time.Time.time_since_epoch()).count();
  const int64_t local_secs = FloorDiv(ns, 1000000000) + time.OffsetSeconds;
  const int64_t frac = ns - FloorDiv(ns, 1000000000) * 1000000000;
  const int64_t days = FloorDiv(local_secs, 86400);
  const int64_t sod = local_secs - days * 86400;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return Fail(Error::New("Time.MarshalJSON: year outside of range [0,9999]"));
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", year, static_cast<unsigned>(ymd.month()),
                            static_cast<unsigned>(ymd.day()), sod / 3600, sod / 60 % 60, sod % 60);
  if (frac != 0) {
    std::string digits = Sprintf("%09d", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (time.OffsetSeconds == 0) {
    out += 'Z';
  } else {
    const int off = time.OffsetSeconds < 0 ? -time.OffsetSeconds : time.OffsetSeconds;
    out += Sprintf("%c%02d:%02d", time.OffsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

Result<ZonedTime> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("parsing time %q as RFC 3339: bad format", text)); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, month) || text[7] != '-' ||
      !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) || text[13] != ':' ||
      !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count == 9) return bad();
      frac = frac * 10 + (text[pos] - '0');
      ++pos;
      ++count;
    }
    if (count == 0) return bad();
    for (; count < 9; ++count) frac *= 10;
  }
  int offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return Fail(Errorf("parsing time %q: value out of range", text));
  }
  const int64_t days = sys_days{ymd}.time_since_epoch().count();
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The instant is kept in nanoseconds since the epoch, which spans about 292 years either way.
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  if (secs < -kLimit || secs > kLimit) return Fail(Errorf("parsing time %q: value out of range", text));
  const auto since = duration_cast<types::Timestamp::duration>(nanoseconds{secs * 1000000000 + frac});
  return ZonedTime{types::Timestamp{since}, offset};
}

}  // namespace kestrel::session
