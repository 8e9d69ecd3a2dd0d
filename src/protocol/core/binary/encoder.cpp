#include "protocol/core/binary/encoder.h"

#include "base/format.h"
#include "protocol/core/binary/errors.h"
#include "protocol/core/binary/tags.h"
#include "protocol/core/binary/token.h"

namespace kestrel::binary {
namespace {

constexpr size_t kMaxListSize = 65535;
constexpr size_t kMaxBinaryLength = 2147483646;
constexpr size_t kMaxPackedLength = 127;

bool IsNibbleChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool IsHexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

uint8_t NibbleOf(char c) {
  if (c == '-') return 10;
  if (c == '.') return 11;
  return static_cast<uint8_t>(c - '0');
}
uint8_t HexOf(char c) { return c <= '9' ? static_cast<uint8_t>(c - '0') : static_cast<uint8_t>(c - 'A' + 10); }

class Encoder {
 public:
  explicit Encoder(Bytes& out) : out_(out) {}

  Status WriteNode(const Node& n) {
    if (n.Tag == "0") {
      out_.push_back(kList8);
      out_.push_back(0);
      return Ok();
    }
    size_t attrs = 0;
    for (const auto& [key, value] : n.Attrs) {
      if (IsWritten(value)) ++attrs;
    }
    size_t size = 1 + 2 * attrs + (n.HasContent() ? 1 : 0);
    if (auto st = WriteListStart(size); !st) return st;
    if (auto st = WriteString(n.Tag); !st) return st;
    for (const auto& [key, value] : n.Attrs) {
      if (!IsWritten(value)) continue;
      if (auto st = WriteString(key); !st) return st;
      if (auto st = Write(value); !st) return st;
    }
    if (n.HasContent()) return Write(n.Content);
    return Ok();
  }

 private:
  static bool IsWritten(const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return false;
    if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
    return true;
  }

  Status Write(const Value& v) {
    return std::visit(
        [this](const auto& x) -> Status {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            out_.push_back(kListEmpty);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return WriteString(x);
          } else if constexpr (std::is_same_v<T, types::JID>) {
            return WriteJID(x);
          } else if constexpr (std::is_same_v<T, bool>) {
            return WriteString(x ? "true" : "false");
          } else if constexpr (std::is_integral_v<T>) {
            return WriteString(std::to_string(x));
          } else if constexpr (std::is_same_v<T, Bytes>) {
            return WriteBytes(x);
          } else {
            if (auto st = WriteListStart(x.size()); !st) return st;
            for (const auto& child : x) {
              if (auto st = WriteNode(child); !st) return st;
            }
          }
          return Ok();
        },
        v);
  }

  Status WriteListStart(size_t size) {
    if (size == 0) {
      out_.push_back(kListEmpty);
    } else if (size < 256) {
      out_.push_back(kList8);
      out_.push_back(static_cast<uint8_t>(size));
    } else if (size <= kMaxListSize) {
      out_.push_back(kList16);
      PutInt(size, 2);
    } else {
      return Fail(Errorf("list is too large: %d", size));
    }
    return Ok();
  }

  void PutInt(size_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  Status WriteByteLength(size_t length) {
    if (length <= 255) {
      out_.push_back(kBinary8);
      out_.push_back(static_cast<uint8_t>(length));
    } else if (length < (1u << 20)) {
      out_.push_back(kBinary20);
      out_.push_back(static_cast<uint8_t>((length >> 16) & 0x0F));
      out_.push_back(static_cast<uint8_t>(length >> 8));
      out_.push_back(static_cast<uint8_t>(length));
    } else if (length <= kMaxBinaryLength) {
      out_.push_back(kBinary32);
      PutInt(length, 4);
    } else {
      return Fail(Errorf("length is too large: %d", length));
    }
    return Ok();
  }

  Status WriteBytes(ByteView b) {
    if (auto st = WriteByteLength(b.size()); !st) return st;
    out_.insert(out_.end(), b.begin(), b.end());
    return Ok();
  }

  Status WriteString(std::string_view s) {
    if (auto single = IndexOfSingleToken(s)) {
      out_.push_back(*single);
      return Ok();
    }
    if (auto dbl = IndexOfDoubleToken(s)) {
      out_.push_back(static_cast<uint8_t>(kDictionary0 + dbl->first));
      out_.push_back(dbl->second);
      return Ok();
    }
    if (s.size() <= kMaxPackedLength) {
      bool nibble = true, hex = true;
      for (char c : s) {
        nibble = nibble && IsNibbleChar(c);
        hex = hex && IsHexChar(c);
      }
      if (nibble) return WritePacked(s, kNibble8, NibbleOf);
      if (hex) return WritePacked(s, kHex8, HexOf);
    }
    return WriteBytes(AsBytes(s));
  }

  Status WritePacked(std::string_view s, uint8_t tag, uint8_t (*pack)(char)) {
    out_.push_back(tag);
    size_t packed = (s.size() + 1) / 2;
    uint8_t header = static_cast<uint8_t>(packed);
    if (s.size() % 2 == 1) header |= 0x80;
    out_.push_back(header);
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
      out_.push_back(static_cast<uint8_t>(pack(s[i]) << 4 | pack(s[i + 1])));
    }
    if (s.size() % 2 == 1) out_.push_back(static_cast<uint8_t>(pack(s.back()) << 4 | 0x0F));
    return Ok();
  }

  Status WriteJID(const types::JID& j) {
    bool ad_server = j.Server == types::kDefaultUserServer || j.Server == types::kHiddenUserServer;
    bool hosted = j.Server == types::kHostedServer || j.Server == types::kHostedLIDServer;
    if ((ad_server && j.Device != 0) || hosted) {
      out_.push_back(kADJID);
      out_.push_back(j.ActualAgent());
      out_.push_back(static_cast<uint8_t>(j.Device));
      return WriteString(j.User);
    }
    if (j.Server == types::kMessengerServer) {
      out_.push_back(kFBJID);
      if (auto st = WriteString(j.User); !st) return st;
      PutInt(j.Device, 2);
      return WriteString(j.Server);
    }
    if (j.Server == types::kInteropServer) {
      out_.push_back(kInteropJID);
      if (auto st = WriteString(j.User); !st) return st;
      PutInt(j.Device, 2);
      PutInt(j.Integrator, 2);
      return WriteString(j.Server);
    }
    out_.push_back(kJIDPair);
    if (j.User.empty()) {
      out_.push_back(kListEmpty);
    } else if (auto st = WriteString(j.User); !st) {
      return st;
    }
    return WriteString(j.Server);
  }

  Bytes& out_;
};

}  // namespace

Result<Bytes> Marshal(const Node& node) {
  Bytes out;
  out.reserve(256);
  out.push_back(0);
  Encoder enc(out);
  if (auto st = enc.WriteNode(node); !st) return Fail(st.error());
  return out;
}

}  // namespace kestrel::binary
