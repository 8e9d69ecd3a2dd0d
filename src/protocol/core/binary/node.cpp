#include "protocol/core/binary/node.h"

#include <algorithm>
#include <array>

#include "base/format.h"

namespace kestrel::binary {
namespace {

const Nodes& EmptyNodes() {
  static const Nodes empty;
  return empty;
}

// One code point of valid UTF-8, or 0 bytes consumed when invalid.
size_t DecodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Control characters, line and paragraph separators and format marks are
// not printable; every other valid code point is.
bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF) {
    return false;
  }
  if ((cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

bool IsPrintableText(ByteView b) {
  std::string_view s = AsText(b);
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0 || !IsPrintable(cp)) return false;
    i += n;
  }
  return true;
}

void AppendEscapedLines(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

bool IsRelaySecret(std::string_view tag) {
  return tag == "token" || tag == "auth_token" || tag == "key" || tag == "hbh_key";
}

// Tokens of the user's own privacy relations, masked wherever they appear.
bool IsUserToken(std::string_view tag) { return tag == "tctoken" || tag == "cstoken" || tag == "privacy_token"; }

void Render(std::string& out, const Node& node, std::string_view parent_tag);

void RenderContent(std::string& out, const Node& node) {
  if (const auto* children = std::get_if<Nodes>(&node.Content)) {
    for (const auto& child : *children) Render(out, child, node.Tag);
    return;
  }
  if (const auto* bytes = std::get_if<Bytes>(&node.Content)) {
    if (IsPrintableText(*bytes)) {
      out += AsText(*bytes);
    } else if (bytes->size() <= 128) {
      static constexpr char kHex[] = "0123456789abcdef";
      for (uint8_t c : *bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    } else {
      out += Sprintf("<!-- %d bytes -->", bytes->size());
    }
    return;
  }
  AppendEscapedLines(out, ValueText(node.Content));
}

void Render(std::string& out, const Node& node, std::string_view parent_tag) {
  out += '<';
  out += node.Tag;
  if (!node.Attrs.empty()) {
    bool media_conn = node.Tag == "media_conn";
    std::vector<std::string> entries;
    entries.reserve(node.Attrs.size());
    for (const auto& [key, value] : node.Attrs) {
      bool secret = media_conn && (key == "auth" || key == "ip_token");
      entries.push_back(key + "=\"" + (secret ? std::string("[redacted]") : ValueText(value)) + "\"");
    }
    // Sorted as whole entries, so "id2=..." comes before "id=...".
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      out += ' ';
      out += e;
    }
  }
  if (!node.HasContent()) {
    out += "/>";
    return;
  }
  out += '>';
  if ((parent_tag == "relay" && IsRelaySecret(node.Tag)) || IsUserToken(node.Tag)) {
    out += "[redacted]";
  } else {
    RenderContent(out, node);
  }
  out += "</";
  out += node.Tag;
  out += '>';
}

}  // namespace

const Nodes& Node::GetChildren() const {
  if (const auto* children = std::get_if<Nodes>(&Content)) return *children;
  return EmptyNodes();
}

Nodes Node::GetChildrenByTag(std::string_view tag) const {
  Nodes out;
  for (const auto& child : GetChildren()) {
    if (child.Tag == tag) out.push_back(child);
  }
  return out;
}

const Node* Node::FindChildByTag(std::initializer_list<std::string_view> tags) const {
  const Node* cur = this;
  for (auto tag : tags) {
    const Node* next = nullptr;
    for (const auto& child : cur->GetChildren()) {
      if (child.Tag == tag) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) return nullptr;
    cur = next;
  }
  return cur;
}

Node Node::GetChildByTag(std::initializer_list<std::string_view> tags) const {
  const Node* found = FindChildByTag(tags);
  return found != nullptr ? *found : Node{};
}

std::optional<Node> Node::GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const {
  const Node* found = FindChildByTag(tags);
  if (found == nullptr) return std::nullopt;
  return *found;
}

AttrUtility Node::AttrGetter() const& { return AttrUtility(Attrs); }
AttrUtility Node::AttrGetter() && { return AttrUtility(std::move(Attrs)); }

std::string Node::String() const {
  std::string out;
  Render(out, *this, {});
  return out;
}

void FormatTo(std::string& out, const Node& node, const FormatSpec& spec) {
  fmtdetail::FormatString(out, node.String(), spec);
}

std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, types::JID>) {
          return x.String();
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return Sprintf("%v", x);
        } else {
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i != 0) out += ' ';
            out += x[i].String();
          }
          return out + "]";
        }
      },
      v);
}

std::string ValueTypeName(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, int32_t>) {
          return "int32";
        } else if constexpr (std::is_same_v<T, Nodes>) {
          return "[]binary.Node";
        } else {
          return fmtdetail::TypeName<T>();
        }
      },
      v);
}

}  // namespace kestrel::binary
