#include "session/describe_cached_message.h"

#include <time.h>

#include <chrono>
#include <cstdint>

#include "base/format.h"
#include "session/handler.h"

namespace kestrel::session {

namespace {

constexpr size_t kDescribedChars = 50;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool StartsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::string_view Kind(const WAWebProtobufsE2E::Message& m) {
  if (m.has_documentmessage()) return "document";
  if (m.has_stickermessage()) return "sticker";
  if (m.has_audiomessage()) return "audio message";
  if (m.has_ptvmessage()) return "voice message";
  if (m.has_videomessage()) return "video";
  if (m.has_imagemessage()) return "image";
  return "message of unknown type";
}

// The local zone's abbreviation when the entry's offset is the one in effect there, else the offset as +hhmm
// (a zero offset that is not local is UTC).
std::string ZoneName(time_t t, int offset) {
  struct tm local {};
  if (localtime_r(&t, &local) != nullptr && local.tm_gmtoff == offset && local.tm_zone != nullptr) {
    return local.tm_zone;
  }
  if (offset == 0) return "UTC";
  const int abs = offset < 0 ? -offset : offset;
  return Sprintf("%s%02d%02d", offset < 0 ? "-" : "+", abs / 3600, abs / 60 % 60);
}

// "05 Mar 24 14:07 CET" in the entry's own zone.
std::string FormatShortTime(const ZonedTime& time) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(time.Time).time_since_epoch().count();
  const auto local = sys_seconds{seconds{secs + time.OffsetSeconds}};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  const int year = static_cast<int>(ymd.year());
  return Sprintf("%02d %s %02d %02d:%02d %s", static_cast<unsigned>(ymd.day()),
                 kMonths[static_cast<unsigned>(ymd.month()) - 1], ((year % 100) + 100) % 100, hms.hours().count(),
                 hms.minutes().count(), ZoneName(static_cast<time_t>(secs), time.OffsetSeconds));
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, size_t max_chars, bool& cut) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!StartsCharacter(text[i])) continue;
    if (chars == max_chars) {
      cut = true;
      return text.substr(0, i);
    }
    ++chars;
  }
  cut = false;
  return text;
}

std::string describe_cached_entry(const CachedMessage& entry) {
  const auto& m = entry.Message;
  const std::string& text = m.has_extendedtextmessage() ? m.extendedtextmessage().text() : m.conversation();
  if (!text.empty()) {
    bool cut = false;
    const std::string_view shown = utf8_prefix(text, kDescribedChars, cut);
    return Sprintf("message „%s%s“", shown, cut ? "…" : "");
  }
  return Sprintf("%s from %s", Kind(m), FormatShortTime(entry.Timestamp));
}

std::string describe_cached_message(const MessageCache& cache, std::string_view id) {
  const auto entry = cache.FindByID(id);
  if (!entry) return Sprintf("unknown message with ID %s", id);
  return describe_cached_entry(*entry);
}

std::string describe_cached_message(Handler& h, std::string_view id) {
  return describe_cached_message(h.cachedMessages, id);
}

}  // namespace kestrel::session
