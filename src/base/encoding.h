// Hexadecimal and base64 (RFC 4648) text forms of byte strings. Decoders are
// strict: every character, the padding and the length must be exactly what
// the matching encoder writes, so a decoded text always encodes back to itself.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel {

std::string HexEncode(ByteView data);       // lower case
std::string HexEncodeUpper(ByteView data);  // upper case
// Accepts either case; fails on odd lengths and non-hex characters.
Result<Bytes> HexDecode(std::string_view text);

// Standard alphabet (+ /) with "=" padding.
std::string Base64Encode(ByteView data);
// Standard alphabet, no padding.
std::string Base64EncodeRaw(ByteView data);
// URL-safe alphabet (- _) with "=" padding.
std::string Base64UrlEncode(ByteView data);
// URL-safe alphabet, no padding.
std::string Base64RawUrlEncode(ByteView data);

Result<Bytes> Base64Decode(std::string_view text);
Result<Bytes> Base64DecodeRaw(std::string_view text);
Result<Bytes> Base64UrlDecode(std::string_view text);
Result<Bytes> Base64RawUrlDecode(std::string_view text);

}  // namespace kestrel
