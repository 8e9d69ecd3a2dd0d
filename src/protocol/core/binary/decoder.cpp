#include "protocol/core/binary/decoder.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "protocol/core/binary/errors.h"
#include "protocol/core/binary/tags.h"
#include "protocol/core/binary/token.h"

namespace kestrel::binary {
namespace {

// Smallest encoding of one node in a list (an empty-list header and a tag byte).
constexpr size_t kMinNodeSize = 2;

class Decoder {
 public:
  explicit Decoder(ByteView data) : data_(data) {}

  Result<Node> ReadNode() { return ReadNodeAt(0); }
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  Error EndOfData() const { return Error::Wrap(Sprintf("unexpected EOF at position %d", pos_), kErrEndOfData); }

  Status Need(size_t n) const {
    if (Remaining() < n) return Fail(EndOfData());
    return Ok();
  }

  Result<uint8_t> Byte() {
    if (auto st = Need(1); !st) return Fail(st.error());
    return data_[pos_++];
  }

  Result<uint32_t> Int(int bytes) {
    if (auto st = Need(bytes); !st) return Fail(st.error());
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | data_[pos_++];
    return v;
  }

  Result<uint32_t> Int20() {
    if (auto st = Need(3); !st) return Fail(st.error());
    uint32_t v = (static_cast<uint32_t>(data_[pos_] & 0x0F) << 16) | (static_cast<uint32_t>(data_[pos_ + 1]) << 8) |
                 data_[pos_ + 2];
    pos_ += 3;
    return v;
  }

  Result<ByteView> Raw(size_t n) {
    if (auto st = Need(n); !st) return Fail(st.error());
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  Result<size_t> ListSize(uint8_t tag) {
    switch (tag) {
      case kListEmpty:
        return 0;
      case kList8:
        return Int(1);
      case kList16:
        return Int(2);
      default:
        return Fail(Errorf("readListSize with unknown tag %d at position %d", tag, pos_));
    }
  }

  Result<Nodes> ReadList(uint8_t tag, int depth) {
    auto size = ListSize(tag);
    if (!size) return Fail(size.error());
    Nodes nodes;
    // A hostile size cannot make us reserve more than the data could hold.
    nodes.reserve(std::min(*size, Remaining() / kMinNodeSize));
    for (size_t i = 0; i < *size; ++i) {
      auto n = ReadNodeAt(depth);
      if (!n) return Fail(n.error());
      nodes.push_back(std::move(*n));
    }
    return nodes;
  }

  Result<std::string> Packed(uint8_t tag) {
    auto header = Byte();
    if (!header) return Fail(header.error());
    size_t count = *header & 0x7F;
    auto raw = Raw(count);
    if (!raw) return Fail(raw.error());
    std::string out;
    out.reserve(count * 2);
    for (uint8_t b : *raw) {
      for (uint8_t nib : {static_cast<uint8_t>(b >> 4), static_cast<uint8_t>(b & 0x0F)}) {
        if (tag == kHex8) {
          out += static_cast<char>(nib < 10 ? '0' + nib : 'A' + nib - 10);
        } else if (nib <= 9) {
          out += static_cast<char>('0' + nib);
        } else if (nib == 10) {
          out += '-';
        } else if (nib == 11) {
          out += '.';
        } else if (nib == 15) {
          out += '\0';
        } else {
          return Fail(Errorf("unpackNibble with value %d", nib));
        }
      }
    }
    if ((*header & 0x80) != 0 && !out.empty()) out.pop_back();
    return out;
  }

  static Result<std::string> TextOf(Value&& v, std::string_view what) {
    if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
    return Fail(
        Error::Wrap(Sprintf("invalid JID type: %s is %s, not text", what, ValueTypeName(v)), kErrInvalidJIDType));
  }

  // A part of a JID must be text (or nothing); JIDs and lists are refused
  // before reading, so hostile input cannot nest JIDs without bound.
  Result<Value> ReadJIDPart(std::string_view what, int depth) {
    if (pos_ < data_.size()) {
      uint8_t t = data_[pos_];
      if (t == kInteropJID || t == kFBJID || t == kADJID || t == kJIDPair || t == kList8 || t == kList16) {
        return Fail(Error::Wrap(Sprintf("invalid JID type: %s is not text (tag %d at position %d)", what, t, pos_),
                                kErrInvalidJIDType));
      }
    }
    return Read(true, depth);
  }

  Result<types::JID> ReadFixedServerJID(uint8_t tag, std::string_view expected, int depth) {
    auto user = ReadJIDPart("user", depth);
    if (!user) return Fail(user.error());
    auto user_text = TextOf(std::move(*user), "user");
    if (!user_text) return Fail(user_text.error());
    types::JID jid;
    jid.User = std::move(*user_text);
    auto device = Int(2);
    if (!device) return Fail(device.error());
    jid.Device = static_cast<uint16_t>(*device);
    if (tag == kInteropJID) {
      auto integrator = Int(2);
      if (!integrator) return Fail(integrator.error());
      jid.Integrator = static_cast<uint16_t>(*integrator);
    }
    auto server = ReadJIDPart("server", depth);
    if (!server) return Fail(server.error());
    const auto* server_text = std::get_if<std::string>(&*server);
    if (server_text == nullptr || *server_text != expected) {
      std::string got = server_text != nullptr ? Sprintf("%q", *server_text) : ValueText(*server);
      return Fail(Error::Wrap(Sprintf("invalid JID type: expected %q, got %s", expected, got), kErrInvalidJIDType));
    }
    jid.Server = *server_text;
    return jid;
  }

  Result<types::JID> ReadADJID(int depth) {
    auto agent = Byte();
    if (!agent) return Fail(agent.error());
    auto device = Byte();
    if (!device) return Fail(device.error());
    auto user = ReadJIDPart("user", depth);
    if (!user) return Fail(user.error());
    auto user_text = TextOf(std::move(*user), "user");
    if (!user_text) return Fail(user_text.error());
    return types::NewADJID(*user_text, *agent, *device);
  }

  Result<types::JID> ReadJIDPair(int depth) {
    auto user = ReadJIDPart("user", depth);
    if (!user) return Fail(user.error());
    auto server = ReadJIDPart("server", depth);
    if (!server) return Fail(server.error());
    auto server_text = TextOf(std::move(*server), "server");
    if (!server_text) return Fail(server_text.error());
    if (std::holds_alternative<std::monostate>(*user)) return types::JID("", std::move(*server_text));
    auto user_text = TextOf(std::move(*user), "user");
    if (!user_text) return Fail(user_text.error());
    return types::JID(std::move(*user_text), std::move(*server_text));
  }

  // One value; binary strings come back as text when as_string is set.
  Result<Value> Read(bool as_string, int depth) {
    size_t at = pos_;
    auto tag = Byte();
    if (!tag) return Fail(tag.error());
    uint8_t t = *tag;
    if (t == kListEmpty) return Value();
    if (t < kDictionary0) {
      return Value(std::string(*GetSingleToken(t)));
    }
    if (t <= kDictionary3) {
      auto index = Byte();
      if (!index) return Fail(index.error());
      auto token = GetDoubleToken(t - kDictionary0, *index);
      if (!token) return Fail(token.error());
      return Value(std::string(*token));
    }
    switch (t) {
      case kInteropJID: {
        auto j = ReadFixedServerJID(t, types::kInteropServer, depth);
        if (!j) return Fail(j.error());
        return Value(std::move(*j));
      }
      case kFBJID: {
        auto j = ReadFixedServerJID(t, types::kMessengerServer, depth);
        if (!j) return Fail(j.error());
        return Value(std::move(*j));
      }
      case kADJID: {
        auto j = ReadADJID(depth);
        if (!j) return Fail(j.error());
        return Value(std::move(*j));
      }
      case kJIDPair: {
        auto j = ReadJIDPair(depth);
        if (!j) return Fail(j.error());
        return Value(std::move(*j));
      }
      case kList8:
      case kList16: {
        if (depth >= kMaxDepth) {
          return Fail(Error::Wrap(Sprintf("node nesting too deep: more than %d lists at position %d", kMaxDepth, at),
                                  kErrTooDeep));
        }
        auto list = ReadList(t, depth + 1);
        if (!list) return Fail(list.error());
        return Value(std::move(*list));
      }
      case kHex8:
      case kNibble8: {
        auto s = Packed(t);
        if (!s) return Fail(s.error());
        return Value(std::move(*s));
      }
      case kBinary8:
      case kBinary20:
      case kBinary32: {
        auto length = t == kBinary8 ? Int(1) : t == kBinary20 ? Int20() : Int(4);
        if (!length) return Fail(length.error());
        auto raw = Raw(*length);
        if (!raw) return Fail(raw.error());
        if (as_string) return Value(std::string(AsText(*raw)));
        return Value(Bytes(raw->begin(), raw->end()));
      }
      default:
        return Fail(Error::Wrap(Sprintf("invalid token with tag %d at position %d", t, at), kErrInvalidToken));
    }
  }

  Result<Node> ReadNodeAt(int depth) {
    auto tag = Byte();
    if (!tag) return Fail(tag.error());
    auto size = ListSize(*tag);
    if (!size) return Fail(size.error());
    if (*size == 0) return Fail(kErrInvalidNode);
    auto desc = Read(true, depth);
    if (!desc) return Fail(desc.error());
    auto* tag_text = std::get_if<std::string>(&*desc);
    if (tag_text == nullptr || tag_text->empty()) return Fail(kErrInvalidNode);
    Node node;
    node.Tag = std::move(*tag_text);
    size_t attrs = (*size - 1) / 2;
    for (size_t i = 0; i < attrs; ++i) {
      size_t at = pos_;
      auto key = Read(true, depth);
      if (!key) return Fail(key.error());
      auto* key_text = std::get_if<std::string>(&*key);
      if (key_text == nullptr) {
        return Fail(
            Error::Wrap(Sprintf("non-string key at position %d (%s): %s", at, ValueTypeName(*key), ValueText(*key)),
                        kErrNonStringKey));
      }
      auto value = Read(true, depth);
      if (!value) return Fail(value.error());
      node.Attrs.insert_or_assign(std::move(*key_text), std::move(*value));
    }
    if (*size % 2 == 0) {
      auto content = Read(false, depth);
      if (!content) return Fail(content.error());
      node.Content = std::move(*content);
    }
    return node;
  }

  ByteView data_;
  size_t pos_ = 0;
};

struct InflateStream {
  z_stream s{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&s);
  }
};

Result<Bytes> Inflate(ByteView in) {
  // The header is checked here so that a bad one reports as an unopenable stream.
  if (in.size() < 2) return Fail(Errorf("failed to create zlib reader: %w", kErrEndOfData));
  if ((in[0] & 0x0F) != Z_DEFLATED || (in[0] >> 4) > 7 || ((in[0] << 8) | in[1]) % 31 != 0) {
    return Fail(Error::New("failed to create zlib reader: zlib: invalid header"));
  }
  if ((in[1] & 0x20) != 0) return Fail(Error::New("failed to create zlib reader: zlib: invalid dictionary"));
  InflateStream z;
  if (inflateInit(&z.s) != Z_OK) return Fail(Error::New("failed to create zlib reader: zlib: init failed"));
  z.open = true;
  z.s.next_in = const_cast<Bytef*>(in.data());
  z.s.avail_in = static_cast<uInt>(in.size());
  Bytes out;
  out.resize(std::min<size_t>(kMaxInflatedSize, std::max<size_t>(4096, in.size() * 4)));
  while (true) {
    if (z.s.total_out == out.size()) {
      if (out.size() >= kMaxInflatedSize) {
        return Fail(Error::Wrap(Sprintf("decompressed frame too large: more than %d bytes", kMaxInflatedSize),
                                kErrInflatedTooLarge));
      }
      out.resize(std::min(kMaxInflatedSize, out.size() * 2));
    }
    z.s.next_out = out.data() + z.s.total_out;
    z.s.avail_out = static_cast<uInt>(out.size() - z.s.total_out);
    int rc = inflate(&z.s, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z.s.avail_out == 0) continue;
    if (rc == Z_BUF_ERROR) return Fail(Error::New("unexpected EOF"));
    if (rc == Z_DATA_ERROR && z.s.msg != nullptr && std::string_view(z.s.msg) == "incorrect data check") {
      return Fail(Error::New("zlib: invalid checksum"));
    }
    return Fail(Errorf("flate: corrupt input: %s", z.s.msg != nullptr ? z.s.msg : "inflate failed"));
  }
  out.resize(z.s.total_out);
  return out;
}

}  // namespace

std::string LeftoverBytesError::Message() const { return Sprintf("%d leftover bytes after decoding", count_); }

bool LeftoverBytesError::Is(const kestrel::Error& target) const { return target == kErrLeftoverBytes; }

Result<Bytes> Unpack(ByteView payload) {
  if (payload.empty()) return Fail(kErrEmptyPayload);
  ByteView rest = payload.subspan(1);
  if ((payload[0] & 2) != 0) return Inflate(rest);
  return Bytes(rest.begin(), rest.end());
}

Result<Node> Unmarshal(ByteView data) {
  Decoder dec(data);
  auto node = dec.ReadNode();
  if (!node) return node;
  if (dec.Remaining() != 0) return Fail(Error::Make<LeftoverBytesError>(std::move(*node), dec.Remaining()));
  return node;
}

Result<Node> DecodePayload(ByteView payload) {
  if (payload.empty()) return Fail(kErrEmptyPayload);
  if ((payload[0] & 2) == 0) return Unmarshal(payload.subspan(1));
  auto inflated = Inflate(payload.subspan(1));
  if (!inflated) return Fail(inflated.error());
  return Unmarshal(*inflated);
}

}  // namespace kestrel::binary
