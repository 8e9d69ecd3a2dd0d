// Decodes arbitrary text with every base64 variant and with hex. The decoders
// are strict, so whatever decodes must encode back to the very same text; and
// the input taken as bytes must survive every encoder and decoder.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace {

using kestrel::Bytes;
using kestrel::ByteView;
using kestrel::Result;

struct Variant {
  std::string (*encode)(ByteView);
  Result<Bytes> (*decode)(std::string_view);
};

const Variant kVariants[] = {
    {kestrel::Base64Encode, kestrel::Base64Decode},
    {kestrel::Base64EncodeRaw, kestrel::Base64DecodeRaw},
    {kestrel::Base64UrlEncode, kestrel::Base64UrlDecode},
    {kestrel::Base64RawUrlEncode, kestrel::Base64RawUrlDecode},
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ByteView bytes(data, size);

  for (const auto& v : kVariants) {
    if (auto decoded = v.decode(text)) {
      Check(v.encode(*decoded) == text);
    } else {
      Check(!decoded.error().Message().empty());
    }
    auto back = v.decode(v.encode(bytes));
    Check(back.has_value() && *back == Bytes(bytes.begin(), bytes.end()));
  }

  if (auto decoded = kestrel::HexDecode(text)) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Check(kestrel::HexEncode(*decoded) == lower);
  }
  auto back = kestrel::HexDecode(kestrel::HexEncodeUpper(bytes));
  Check(back.has_value() && *back == Bytes(bytes.begin(), bytes.end()));
  return 0;
}
