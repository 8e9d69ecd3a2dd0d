// One element of the binary XML protocol: tag, attributes and content.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "protocol/core/types/jid.h"

namespace kestrel::binary {

struct Node;
class AttrUtility;
using Nodes = std::vector<Node>;

// An attribute or content value. Decoding gives nothing, text, a JID, bytes
// (content only) or a list of nodes; the encoder also takes numbers and booleans.
using Value =
    std::variant<std::monostate, std::string, types::JID, int64_t, int32_t, uint64_t, uint32_t, bool, Bytes, Nodes>;
using AttrMap = std::map<std::string, Value, std::less<>>;

struct Node {
  std::string Tag;
  AttrMap Attrs;
  Value Content;

  bool HasContent() const { return !std::holds_alternative<std::monostate>(Content); }

  // The content when it is a list of nodes, else an empty list.
  const Nodes& GetChildren() const;
  // Children with that tag, in order.
  Nodes GetChildrenByTag(std::string_view tag) const;
  // Walks down one level per tag, taking the first child with that tag; an
  // empty node when a level is missing.
  Node GetChildByTag(std::initializer_list<std::string_view> tags) const;
  template <class... T>
  Node GetChildByTag(const T&... tags) const {
    return GetChildByTag({std::string_view(tags)...});
  }
  // The same walk; nothing when a level is missing.
  std::optional<Node> GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const;
  template <class... T>
  std::optional<Node> GetOptionalChildByTag(const T&... tags) const {
    return GetOptionalChildByTag({std::string_view(tags)...});
  }
  // The same walk without copying; valid while this node lives.
  const Node* FindChildByTag(std::initializer_list<std::string_view> tags) const;

  // A typed reader of this node's attributes.
  AttrUtility AttrGetter() const&;
  AttrUtility AttrGetter() &&;

  // One-line rendering for logs; secrets are masked.
  std::string String() const;

  friend bool operator==(const Node&, const Node&) = default;
  static constexpr std::string_view kTypeName = "binary.Node";
};

// %v prints the rendering; %#v too (a node has no secret-free field dump).
void FormatTo(std::string& out, const Node& node, const FormatSpec& spec);

// The natural text form of a value (JID text, decimal numbers, true/false).
std::string ValueText(const Value& v);
// %T-style name of the value's kind ("string", "types.JID", "[]uint8" ...).
std::string ValueTypeName(const Value& v);

}  // namespace kestrel::binary

#include "protocol/core/binary/attr_utility.h"
