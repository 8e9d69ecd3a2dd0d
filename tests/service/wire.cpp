/*
 * Splits protocol-buffer bytes into a flat list of numbered fields and builds such bytes again,
 * without any schema. Parse reads a key, then a payload by wire type, until the input ends; one
 * malformed field fails the whole message. The typed getters look fields up in that list, and Sub
 * runs Parse again on a field's bytes, so nested messages are decoded only on request.
 */
#include "tests/service/wire.h"

namespace kestrel::sim {
namespace {

// Joins groups of seven bits, lowest first, until a byte has its top bit clear: AC 02 gives 0x2C +
// (2 << 7) = 300. Fails when the data runs out or the tenth byte still asks for more; pos has
// moved by then.
bool ReadVarint(ByteView data, size_t& pos, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= data.size()) return false;
    uint8_t b = data[pos++];
    out |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

Result<WireMessage> WireMessage::Parse(ByteView data) {
  WireMessage msg;
  size_t pos = 0;
  while (pos < data.size()) {
    uint64_t key = 0;
    if (!ReadVarint(data, pos, key)) return Fail(Error::New("wire: truncated key"));
    WireField f;
    // The low three bits of the key are the wire type, the rest the number: 0x12 is field 2, type
    // 2.
    f.number = static_cast<uint32_t>(key >> 3);
    f.type = static_cast<uint8_t>(key & 7);
    if (f.number == 0) return Fail(Error::New("wire: field number 0"));
    switch (f.type) {
      case 0:
        if (!ReadVarint(data, pos, f.varint)) return Fail(Error::New("wire: truncated varint"));
        break;
      case 1:
      case 5: {
        size_t n = f.type == 1 ? 8 : 4;
        if (data.size() - pos < n) return Fail(Error::New("wire: truncated fixed field"));
        // Fixed fields are little-endian, so byte i lands at bit 8 * i.
        for (size_t i = 0; i < n; ++i) f.varint |= uint64_t{data[pos + i]} << (8 * i);
        pos += n;
        break;
      }
      case 2: {
        uint64_t len = 0;
        if (!ReadVarint(data, pos, len)) return Fail(Error::New("wire: truncated length"));
        // Compared with what is left rather than as pos + len, which could wrap for a huge length.
        if (len > data.size() - pos) return Fail(Error::New("wire: length past end"));
        f.bytes.assign(data.begin() + pos, data.begin() + pos + len);
        pos += len;
        break;
      }
      default:
        return Fail(Error::New("wire: unsupported wire type"));
    }
    msg.fields_.push_back(std::move(f));
  }
  return msg;
}

const WireField* WireMessage::Find(uint32_t number) const {
  const WireField* found = nullptr;
  for (const auto& f : fields_) {
    if (f.number == number) found = &f;
  }
  return found;
}

// Only the last occurrence counts: if it has another wire type the result is empty, even when an
// earlier one was a varint.
std::optional<uint64_t> WireMessage::Varint(uint32_t number) const {
  const WireField* f = Find(number);
  if (f == nullptr || f->type != 0) return std::nullopt;
  return f->varint;
}

std::optional<Bytes> WireMessage::BytesOf(uint32_t number) const {
  const WireField* f = Find(number);
  if (f == nullptr || f->type != 2) return std::nullopt;
  return f->bytes;
}

std::optional<std::string> WireMessage::Text(uint32_t number) const {
  auto b = BytesOf(number);
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

// A field that is present but empty parses to a message without fields; only an absent one, or one
// of another wire type, is reported as missing.
Result<WireMessage> WireMessage::Sub(uint32_t number) const {
  auto b = BytesOf(number);
  if (!b) return Fail(Error::New("wire: missing sub-message"));
  return Parse(*b);
}

void WireWriter::PutVarint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(v));
}

WireWriter& WireWriter::Varint(uint32_t number, uint64_t value) {
  PutVarint(uint64_t{number} << 3);
  PutVarint(value);
  return *this;
}

WireWriter& WireWriter::Bytes(uint32_t number, ByteView value) {
  PutVarint((uint64_t{number} << 3) | 2);
  PutVarint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
  return *this;
}

}  // namespace kestrel::sim
