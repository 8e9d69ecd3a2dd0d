#include "tests/service/node/node_match.h"

namespace kestrel::sim {

std::string AttrText(const binary::Node& node, std::string_view key) {
  auto it = node.Attrs.find(key);
  if (it == node.Attrs.end()) return "";
  return binary::ValueText(it->second);
}

bool NodeMatch::Matches(const binary::Node& node) const {
  if (!tag.empty() && node.Tag != tag) return false;
  if (!xmlns.empty() && AttrText(node, "xmlns") != xmlns) return false;
  if (!type.empty() && AttrText(node, "type") != type) return false;
  if (!id.empty() && AttrText(node, "id") != id) return false;
  if (!category.empty() && AttrText(node, "category") != category) return false;
  if (!child.empty()) {
    bool found = false;
    for (const auto& c : node.GetChildren()) found = found || c.Tag == child;
    if (!found) return false;
  }
  return true;
}

std::string NodeMatch::String() const {
  std::string out = "<" + (tag.empty() ? std::string("*") : tag);
  if (!xmlns.empty()) out += " xmlns=" + xmlns;
  if (!type.empty()) out += " type=" + type;
  if (!id.empty()) out += " id=" + id;
  if (!category.empty()) out += " category=" + category;
  if (!child.empty()) out += " child=" + child;
  return out + ">";
}

}  // namespace kestrel::sim
