#include "protocol/core/binary/attr_utility.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/format.h"

namespace kestrel::binary {
namespace {

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != end || (plus && digits.front() == '-')) {
    return Fail(Errorf("strconv.ParseInt: parsing %q: invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range)
    return Fail(Errorf("strconv.ParseInt: parsing %q: value out of range", text));
  return v;
}

Result<uint64_t> ParseUint(std::string_view text) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || text.front() == '-' || ec == std::errc::invalid_argument || ptr != end) {
    return Fail(Errorf("strconv.ParseUint: parsing %q: invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(Errorf("strconv.ParseUint: parsing %q: value out of range", text));
  }
  return v;
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return Fail(Errorf("strconv.ParseBool: parsing %q: invalid syntax", text));
}

}  // namespace

const Value* AttrUtility::Find(std::string_view key) const {
  auto it = attrs_->find(key);
  if (it == attrs_->end()) return nullptr;
  return &it->second;
}

std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, bool require) {
  const Value* v = Find(key);
  if (v == nullptr) {
    if (require) Errors.push_back(Errorf("didn't find required attribute '%s'", key));
    return {"", false};
  }
  const auto* s = std::get_if<std::string>(v);
  if (s == nullptr) {
    Errors.push_back(Errorf("expected attribute '%s' to be string, but was %s", key, ValueTypeName(*v)));
    return {"", false};
  }
  return {*s, true};
}

std::pair<types::JID, bool> AttrUtility::GetJID(std::string_view key, bool require) {
  const Value* v = Find(key);
  if (v == nullptr) {
    if (require) Errors.push_back(Errorf("didn't find required JID attribute '%s'", key));
    return {types::JID(), false};
  }
  const auto* j = std::get_if<types::JID>(v);
  if (j == nullptr) {
    Errors.push_back(Errorf("expected attribute '%s' to be JID, but was %s", key, ValueTypeName(*v)));
    return {types::JID(), false};
  }
  return {*j, true};
}

std::pair<int64_t, bool> AttrUtility::GetInt64(std::string_view key, bool require) {
  auto [text, ok] = GetString(key, require);
  if (!ok) return {0, false};
  auto n = ParseInt(text);
  if (!n) {
    Errors.push_back(Errorf("failed to parse int in attribute '%s': %w", key, n.error()));
    return {0, false};
  }
  return {*n, true};
}

std::pair<uint64_t, bool> AttrUtility::GetUint64(std::string_view key, bool require) {
  auto [text, ok] = GetString(key, require);
  if (!ok) return {0, false};
  auto n = ParseUint(text);
  if (!n) {
    Errors.push_back(Errorf("failed to parse uint in attribute '%s': %w", key, n.error()));
    return {0, false};
  }
  return {*n, true};
}

std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, bool require) {
  auto [text, ok] = GetString(key, require);
  if (!ok) return {false, false};
  auto b = ParseBool(text);
  if (!b) {
    Errors.push_back(Errorf("failed to parse bool in attribute '%s': %w", key, b.error()));
    return {false, false};
  }
  return {*b, true};
}

std::pair<Timestamp, bool> AttrUtility::GetUnixTime(std::string_view key, bool require) {
  auto [n, ok] = GetInt64(key, require);
  if (!ok) return {Timestamp(), false};
  if (n == 0) return {Timestamp(), true};
  // Clamp so a hostile value cannot overflow the nanosecond clock.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000LL;
  n = std::clamp<int64_t>(n, -kLimit, kLimit);
  return {Timestamp(std::chrono::duration_cast<Timestamp::duration>(std::chrono::seconds(n))), true};
}

std::pair<Timestamp, bool> AttrUtility::GetUnixMilli(std::string_view key, bool require) {
  auto [n, ok] = GetInt64(key, require);
  if (!ok) return {Timestamp(), false};
  if (n == 0) return {Timestamp(), true};
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000LL;
  n = std::clamp<int64_t>(n, -kLimit, kLimit);
  return {Timestamp(std::chrono::duration_cast<Timestamp::duration>(std::chrono::milliseconds(n))), true};
}

std::string AttrUtility::String(std::string_view key) { return GetString(key, true).first; }
int64_t AttrUtility::Int(std::string_view key) { return GetInt64(key, true).first; }
uint64_t AttrUtility::Uint64(std::string_view key) { return GetUint64(key, true).first; }
bool AttrUtility::Bool(std::string_view key) { return GetBool(key, true).first; }
types::JID AttrUtility::JID(std::string_view key) { return GetJID(key, true).first; }
Timestamp AttrUtility::UnixTime(std::string_view key) { return GetUnixTime(key, true).first; }
Timestamp AttrUtility::UnixMilli(std::string_view key) { return GetUnixMilli(key, true).first; }

std::string AttrUtility::OptionalString(std::string_view key) { return GetString(key, false).first; }
int64_t AttrUtility::OptionalInt(std::string_view key) { return GetInt64(key, false).first; }
bool AttrUtility::OptionalBool(std::string_view key) { return GetBool(key, false).first; }
Timestamp AttrUtility::OptionalUnixTime(std::string_view key) { return GetUnixTime(key, false).first; }

std::optional<types::JID> AttrUtility::OptionalJID(std::string_view key) {
  auto [jid, ok] = GetJID(key, false);
  if (!ok) return std::nullopt;
  return jid;
}

types::JID AttrUtility::OptionalJIDOrEmpty(std::string_view key) { return GetJID(key, false).first; }

std::optional<kestrel::Error> AttrUtility::Error() const {
  if (Errors.empty()) return std::nullopt;
  std::string text = "[";
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i != 0) text += ' ';
    text += Errors[i].Message();
  }
  text += ']';
  return kestrel::Error::New(std::move(text));
}

}  // namespace kestrel::binary
