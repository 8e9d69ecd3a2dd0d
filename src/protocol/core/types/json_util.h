// Small helpers for the JSON records of this library (internal).
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "protocol/core/types/timestamp.h"

namespace kestrel::types::jsonutil {

using nlohmann::json;

inline Result<json> Parse(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error::New("invalid JSON"));
  return j;
}

inline std::string Str(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

inline std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// An integer written either as a JSON number or as a decimal JSON string.
inline Result<int64_t> IntOrString(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty()) return 0;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return Fail(Errorf("invalid integer %q in %q", s, key));
    return v;
  }
  return Fail(Errorf("unexpected JSON type for %q", key));
}

inline Timestamp FromUnix(int64_t secs) {
  constexpr int64_t kLimit = INT64_MAX / 1000000000LL;
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(
      std::chrono::seconds(std::clamp<int64_t>(secs, -kLimit, kLimit))));
}
inline Timestamp FromUnixMilli(int64_t ms) {
  constexpr int64_t kLimit = INT64_MAX / 1000000LL;
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(
      std::chrono::milliseconds(std::clamp<int64_t>(ms, -kLimit, kLimit))));
}
inline Timestamp FromUnixMicro(int64_t us) {
  constexpr int64_t kLimit = INT64_MAX / 1000LL;
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(
      std::chrono::microseconds(std::clamp<int64_t>(us, -kLimit, kLimit))));
}
inline int64_t ToUnix(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t ToUnixMicro(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace kestrel::types::jsonutil
