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

  // The hot readers below write through out parameters: a Result per byte costs more than the byte.
  Status ListSize(uint8_t tag, size_t& out) {
    switch (tag) {
      case kListEmpty:
        out = 0;
        return Ok();
      case kList8:
        if (Remaining() < 1) return Fail(EndOfData());
        out = data_[pos_++];
        return Ok();
      case kList16:
        if (Remaining() < 2) return Fail(EndOfData());
        out = (static_cast<size_t>(data_[pos_]) << 8) | data_[pos_ + 1];
        pos_ += 2;
        return Ok();
      default:
        return Fail(Errorf("readListSize with unknown tag %d at position %d", tag, pos_));
    }
  }

  // Nodes are decoded in place: a stanza's cost is mostly its allocations, so nothing is built twice.
  Status ReadListInto(Nodes& nodes, uint8_t tag, int depth) {
    size_t size = 0;
    if (auto st = ListSize(tag, size); !st) return st;
    // A hostile size cannot make us reserve more than the data could hold.
    nodes.reserve(std::min(size, Remaining() / kMinNodeSize));
    for (size_t i = 0; i < size; ++i) {
      if (auto st = ReadNodeInto(nodes.emplace_back(), depth); !st) return st;
    }
    return Ok();
  }

  // Two characters per byte, written in place; the high bit of the header drops the last one.
  Result<std::string> Packed(uint8_t tag) {
    auto header = Byte();
    if (!header) return Fail(header.error());
    size_t count = *header & 0x7F;
    auto raw = Raw(count);
    if (!raw) return Fail(raw.error());
    std::string out(count * 2, '\0');
    char* p = out.data();
    for (uint8_t b : *raw) {
      for (uint8_t nib : {static_cast<uint8_t>(b >> 4), static_cast<uint8_t>(b & 0x0F)}) {
        if (tag == kHex8) {
          *p++ = static_cast<char>(nib < 10 ? '0' + nib : 'A' + nib - 10);
        } else if (nib <= 9) {
          *p++ = static_cast<char>('0' + nib);
        } else if (nib == 10) {
          *p++ = '-';
        } else if (nib == 11) {
          *p++ = '.';
        } else if (nib == 15) {
          *p++ = '\0';
        } else {
          return Fail(Errorf("unpackNibble with value %d", nib));
        }
      }
    }
    if ((*header & 0x80) != 0 && !out.empty()) out.pop_back();
    return out;
  }

  static Status TextInto(Value& v, std::string_view what) {
    if (std::holds_alternative<std::string>(v)) return Ok();
    return Fail(
        Error::Wrap(Sprintf("invalid JID type: %s is %s, not text", what, ValueTypeName(v)), kErrInvalidJIDType));
  }

  // A part of a JID must be text (or nothing); JIDs and lists are refused
  // before reading, so hostile input cannot nest JIDs without bound.
  Status ReadJIDPart(Value& out, std::string_view what, int depth) {
    if (pos_ < data_.size()) {
      uint8_t t = data_[pos_];
      if (t == kInteropJID || t == kFBJID || t == kADJID || t == kJIDPair || t == kList8 || t == kList16) {
        return Fail(Error::Wrap(Sprintf("invalid JID type: %s is not text (tag %d at position %d)", what, t, pos_),
                                kErrInvalidJIDType));
      }
    }
    return ReadInto(out, true, depth);
  }

  // The JID is built in out, which must not be read from until this returns.
  Status ReadFixedServerJID(types::JID& jid, uint8_t tag, std::string_view expected, int depth) {
    Value part;
    if (auto st = ReadJIDPart(part, "user", depth); !st) return st;
    if (auto st = TextInto(part, "user"); !st) return st;
    jid.User = std::move(std::get<std::string>(part));
    auto device = Int(2);
    if (!device) return Fail(device.error());
    jid.Device = static_cast<uint16_t>(*device);
    if (tag == kInteropJID) {
      auto integrator = Int(2);
      if (!integrator) return Fail(integrator.error());
      jid.Integrator = static_cast<uint16_t>(*integrator);
    }
    if (auto st = ReadJIDPart(part, "server", depth); !st) return st;
    const auto* server_text = std::get_if<std::string>(&part);
    if (server_text == nullptr || *server_text != expected) {
      std::string got = server_text != nullptr ? Sprintf("%q", *server_text) : ValueText(part);
      return Fail(Error::Wrap(Sprintf("invalid JID type: expected %q, got %s", expected, got), kErrInvalidJIDType));
    }
    jid.Server = std::move(std::get<std::string>(part));
    return Ok();
  }

  Status ReadADJID(types::JID& jid, int depth) {
    auto agent = Byte();
    if (!agent) return Fail(agent.error());
    auto device = Byte();
    if (!device) return Fail(device.error());
    Value user;
    if (auto st = ReadJIDPart(user, "user", depth); !st) return st;
    if (auto st = TextInto(user, "user"); !st) return st;
    jid = types::NewADJID(std::get<std::string>(user), *agent, *device);
    return Ok();
  }

  Status ReadJIDPair(types::JID& jid, int depth) {
    Value user, server;
    if (auto st = ReadJIDPart(user, "user", depth); !st) return st;
    if (auto st = ReadJIDPart(server, "server", depth); !st) return st;
    if (auto st = TextInto(server, "server"); !st) return st;
    if (std::holds_alternative<std::monostate>(user)) {
      jid = types::JID("", std::move(std::get<std::string>(server)));
      return Ok();
    }
    if (auto st = TextInto(user, "user"); !st) return st;
    jid = types::JID(std::move(std::get<std::string>(user)), std::move(std::get<std::string>(server)));
    return Ok();
  }

  // One value; binary strings come back as text when as_string is set.
  Result<Value> Read(bool as_string, int depth) {
    Value v;
    if (auto st = ReadInto(v, as_string, depth); !st) return Fail(st.error());
    return v;
  }

  // One value into out (which is overwritten).
  Status ReadInto(Value& out, bool as_string, int depth) {
    size_t at = pos_;
    if (Remaining() < 1) return Fail(EndOfData());
    const uint8_t t = data_[pos_++];
    if (t == kListEmpty) {
      out.emplace<std::monostate>();
      return Ok();
    }
    if (t < kDictionary0) {
      out.emplace<std::string>(*GetSingleToken(t));
      return Ok();
    }
    if (t <= kDictionary3) {
      if (Remaining() < 1) return Fail(EndOfData());
      auto token = GetDoubleToken(t - kDictionary0, data_[pos_++]);
      if (!token) return Fail(token.error());
      out.emplace<std::string>(*token);
      return Ok();
    }
    switch (t) {
      case kInteropJID:
      case kFBJID:
      case kADJID:
      case kJIDPair: {
        // Read aside: a JID part could otherwise overwrite the value it is read into.
        types::JID j;
        auto st = t == kInteropJID ? ReadFixedServerJID(j, t, types::kInteropServer, depth)
                  : t == kFBJID    ? ReadFixedServerJID(j, t, types::kMessengerServer, depth)
                  : t == kADJID    ? ReadADJID(j, depth)
                                   : ReadJIDPair(j, depth);
        if (!st) return st;
        out.emplace<types::JID>(std::move(j));
        return Ok();
      }
      case kList8:
      case kList16: {
        if (depth >= kMaxDepth) {
          return Fail(Error::Wrap(Sprintf("node nesting too deep: more than %d lists at position %d", kMaxDepth, at),
                                  kErrTooDeep));
        }
        return ReadListInto(out.emplace<Nodes>(), t, depth + 1);
      }
      case kHex8:
      case kNibble8: {
        auto s = Packed(t);
        if (!s) return Fail(s.error());
        out.emplace<std::string>(std::move(*s));
        return Ok();
      }
      case kBinary8:
      case kBinary20:
      case kBinary32: {
        auto length = t == kBinary8 ? Int(1) : t == kBinary20 ? Int20() : Int(4);
        if (!length) return Fail(length.error());
        auto raw = Raw(*length);
        if (!raw) return Fail(raw.error());
        if (as_string) {
          out.emplace<std::string>(AsText(*raw));
        } else {
          out.emplace<Bytes>(raw->begin(), raw->end());
        }
        return Ok();
      }
      default:
        return Fail(Error::Wrap(Sprintf("invalid token with tag %d at position %d", t, at), kErrInvalidToken));
    }
  }

  Result<Node> ReadNodeAt(int depth) {
    Node node;
    if (auto st = ReadNodeInto(node, depth); !st) return Fail(st.error());
    return node;
  }

  Status ReadNodeInto(Node& node, int depth) {
    if (Remaining() < 1) return Fail(EndOfData());
    const uint8_t tag = data_[pos_++];
    size_t size = 0;
    if (auto st = ListSize(tag, size); !st) return st;
    if (size == 0) return Fail(kErrInvalidNode);
    // One scratch value for the descriptor and every key; their texts are moved out of it.
    Value scratch;
    if (auto st = ReadInto(scratch, true, depth); !st) return st;
    auto* tag_text = std::get_if<std::string>(&scratch);
    if (tag_text == nullptr || tag_text->empty()) return Fail(kErrInvalidNode);
    node.Tag = std::move(*tag_text);
    size_t attrs = (size - 1) / 2;
    for (size_t i = 0; i < attrs; ++i) {
      size_t at = pos_;
      if (auto st = ReadInto(scratch, true, depth); !st) return st;
      auto* key_text = std::get_if<std::string>(&scratch);
      if (key_text == nullptr) {
        return Fail(Error::Wrap(
            Sprintf("non-string key at position %d (%s): %s", at, ValueTypeName(scratch), ValueText(scratch)),
            kErrNonStringKey));
      }
      // A repeated key keeps its last value, as an assignment would.
      auto slot = node.Attrs.try_emplace(node.Attrs.end(), std::move(*key_text));
      if (auto st = ReadInto(slot->second, true, depth); !st) return st;
    }
    if (size % 2 == 0) {
      if (auto st = ReadInto(node.Content, false, depth); !st) return st;
    }
    return Ok();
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
