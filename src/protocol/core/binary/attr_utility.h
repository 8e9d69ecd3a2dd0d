// Typed reader of node attributes that collects errors instead of failing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"

namespace kestrel::binary {

using Timestamp = std::chrono::system_clock::time_point;

class AttrUtility {
 public:
  // Reads attrs in place; the map must outlive the reader.
  explicit AttrUtility(const AttrMap& attrs) : attrs_(&attrs) {}
  // Keeps its own copy of the attributes.
  explicit AttrUtility(AttrMap&& attrs)
      : owned_(std::make_shared<const AttrMap>(std::move(attrs))), attrs_(owned_.get()) {}

  const AttrMap& Attrs() const { return *attrs_; }
  std::vector<kestrel::Error> Errors;

  // Value and whether it was present and of the right kind.
  std::pair<std::string, bool> GetString(std::string_view key, bool require);
  std::pair<types::JID, bool> GetJID(std::string_view key, bool require);
  std::pair<int64_t, bool> GetInt64(std::string_view key, bool require);
  std::pair<uint64_t, bool> GetUint64(std::string_view key, bool require);
  std::pair<bool, bool> GetBool(std::string_view key, bool require);
  std::pair<Timestamp, bool> GetUnixTime(std::string_view key, bool require);
  std::pair<Timestamp, bool> GetUnixMilli(std::string_view key, bool require);

  // Required forms: the value, or the zero value with an error collected.
  std::string String(std::string_view key);
  int64_t Int(std::string_view key);
  uint64_t Uint64(std::string_view key);
  bool Bool(std::string_view key);
  types::JID JID(std::string_view key);
  Timestamp UnixTime(std::string_view key);
  Timestamp UnixMilli(std::string_view key);

  // Optional forms: the zero value when missing.
  std::string OptionalString(std::string_view key);
  int64_t OptionalInt(std::string_view key);
  bool OptionalBool(std::string_view key);
  Timestamp OptionalUnixTime(std::string_view key);
  std::optional<types::JID> OptionalJID(std::string_view key);
  types::JID OptionalJIDOrEmpty(std::string_view key);

  bool OK() const { return Errors.empty(); }
  // Nothing when no error was collected, else one error "[first second ...]".
  std::optional<kestrel::Error> Error() const;

 private:
  const Value* Find(std::string_view key) const;

  std::shared_ptr<const AttrMap> owned_;
  const AttrMap* attrs_;
};

}  // namespace kestrel::binary
