// Which nodes a default answer or a fault rule applies to: every field that
// is set must match (tag, "xmlns", "type", the tag of a child, "id").
#pragma once

#include <string>

#include "protocol/core/binary/node.h"

namespace kestrel::sim {

struct NodeMatch {
  NodeMatch() = default;
  NodeMatch(std::string tag_, std::string xmlns_ = "", std::string type_ = "", std::string child_ = "",
            std::string id_ = "")
      : tag(std::move(tag_)),
        xmlns(std::move(xmlns_)),
        type(std::move(type_)),
        child(std::move(child_)),
        id(std::move(id_)) {}

  std::string tag;
  std::string xmlns;
  std::string type;
  std::string child;
  std::string id;
  std::string category;  // the "category" attribute, e.g. "peer" for messages to the own devices

  bool Matches(const binary::Node& node) const;
  std::string String() const;
};

// The text attribute of a node, or "" (JIDs in their text form).
std::string AttrText(const binary::Node& node, std::string_view key);

}  // namespace kestrel::sim
