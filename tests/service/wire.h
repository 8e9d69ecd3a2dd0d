// A minimal protocol-buffer wire reader and writer, so that the service reads
// what the client sends by field number, independently of the schemas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel::sim {

struct WireField {
  uint32_t number = 0;
  uint8_t type = 0;  // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  uint64_t varint = 0;
  Bytes bytes;
};

class WireMessage {
 public:
  static Result<WireMessage> Parse(ByteView data);

  bool Has(uint32_t number) const { return Find(number) != nullptr; }
  // The last occurrence wins, as in the decoders of the format.
  const WireField* Find(uint32_t number) const;
  std::optional<uint64_t> Varint(uint32_t number) const;
  std::optional<Bytes> BytesOf(uint32_t number) const;
  std::optional<std::string> Text(uint32_t number) const;
  Result<WireMessage> Sub(uint32_t number) const;
  const std::vector<WireField>& fields() const { return fields_; }

 private:
  std::vector<WireField> fields_;
};

class WireWriter {
 public:
  WireWriter& Varint(uint32_t number, uint64_t value);
  WireWriter& Bytes(uint32_t number, ByteView value);
  WireWriter& Text(uint32_t number, std::string_view value) { return Bytes(number, AsBytes(value)); }
  const kestrel::Bytes& data() const { return out_; }

 private:
  void PutVarint(uint64_t v);
  kestrel::Bytes out_;
};

}  // namespace kestrel::sim
