#include "protocol/core/binary/node_json.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "base/encoding.h"
#include "base/format.h"
#include "protocol/core/binary/errors.h"

namespace kestrel::binary {
namespace {

using nlohmann::json;

bool IsJIDServer(std::string_view server) {
  return server == types::kNewsletterServer || server == types::kGroupServer || server == types::kBroadcastServer;
}

Result<Value> AttrFromJSON(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
      return Value(v.get<int64_t>());
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(u);
      return Value(static_cast<int64_t>(u));
    }
    case json::value_t::number_float: {
      // JSON numbers are doubles to most writers; whole values come back as integers.
      double d = v.get<double>();
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        return Fail(Errorf("attribute number out of range in node JSON: %v", d));
      }
      return Value(static_cast<int64_t>(d));
    }
    case json::value_t::boolean:
      return Value(v.get<bool>());
    case json::value_t::string: {
      const auto& text = v.get_ref<const std::string&>();
      types::JID jid;
      auto st = types::ParseJIDInto(text, jid);
      if ((st && jid.Server == types::kDefaultUserServer) || IsJIDServer(jid.Server)) return Value(std::move(jid));
      return Value(text);
    }
    default:
      return Fail(Errorf("unsupported attribute value in node JSON: %s", v.type_name()));
  }
}

Result<Node> FromJSON(const json& obj, int depth) {
  if (!obj.is_object()) return Fail(Error::New("node JSON must be an object"));
  Node node;
  if (auto it = obj.find("Tag"); it != obj.end()) {
    if (!it->is_string()) return Fail(Error::New("node tag must be a string"));
    node.Tag = it->get<std::string>();
  }
  if (auto it = obj.find("Attrs"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Error::New("node attributes must be an object"));
    for (const auto& [key, value] : it->items()) {
      auto v = AttrFromJSON(value);
      if (!v) return Fail(v.error());
      node.Attrs.insert_or_assign(key, std::move(*v));
    }
  }
  auto it = obj.find("Content");
  if (it == obj.end() || it->is_null()) return node;
  if (it->is_array()) {
    if (depth >= kMaxDepth) {
      return Fail(Error::Wrap(Sprintf("node nesting too deep: more than %d lists", kMaxDepth), kErrTooDeep));
    }
    Nodes children;
    children.reserve(it->size());
    for (const auto& child : *it) {
      auto c = FromJSON(child, depth + 1);
      if (!c) return Fail(c.error());
      children.push_back(std::move(*c));
    }
    node.Content = std::move(children);
  } else if (it->is_string()) {
    auto bytes = Base64Decode(it->get_ref<const std::string&>());
    if (!bytes) return Fail(bytes.error());
    node.Content = std::move(*bytes);
  } else {
    return Fail(Error::New("node content must be an array of nodes or a base64 string"));
  }
  return node;
}

json AttrToJSON(const Value& v) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, types::JID>) {
          return x.String();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return Base64Encode(x);
        } else if constexpr (std::is_same_v<T, Nodes>) {
          return ValueText(x);
        } else {
          return x;
        }
      },
      v);
}

json ToJSON(const Node& node) {
  json obj = json::object();
  obj["Tag"] = node.Tag;
  if (node.Attrs.empty()) {
    obj["Attrs"] = nullptr;
  } else {
    json attrs = json::object();
    for (const auto& [key, value] : node.Attrs) {
      if (std::holds_alternative<std::monostate>(value)) continue;
      attrs[key] = AttrToJSON(value);
    }
    obj["Attrs"] = std::move(attrs);
  }
  if (const auto* children = std::get_if<Nodes>(&node.Content)) {
    json list = json::array();
    for (const auto& c : *children) list.push_back(ToJSON(c));
    obj["Content"] = std::move(list);
  } else if (const auto* bytes = std::get_if<Bytes>(&node.Content)) {
    obj["Content"] = Base64Encode(*bytes);
  } else if (node.HasContent()) {
    obj["Content"] = Base64Encode(AsBytes(ValueText(node.Content)));
  } else {
    obj["Content"] = nullptr;
  }
  return obj;
}

}  // namespace

Result<Node> NodeFromJSON(std::string_view text) {
  try {
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return Fail(Error::New("invalid node JSON"));
    return FromJSON(parsed, 0);
  } catch (const std::exception& e) {
    return Fail(Errorf("invalid node JSON: %s", e.what()));
  }
}

std::string NodeToJSON(const Node& node) {
  // Invalid UTF-8 in texts is replaced rather than thrown on.
  return ToJSON(node).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kestrel::binary
