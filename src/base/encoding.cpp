/*
 * Converts bytes to and from hexadecimal and base64 text. The public functions are thin wrappers
 * that pick a digit set or one of four constant alphabets and pass it to a shared encoder or
 * decoder. Encoding cannot report an error, whereas decoding returns one that names the offending
 * input position or length. The alphabet tables are built at compile time and never change, so
 * concurrent calls share nothing mutable.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

#include "base/format.h"

namespace kestrel {
namespace {

constexpr std::string_view kHexLower = "0123456789abcdef";
constexpr std::string_view kHexUpper = "0123456789ABCDEF";

// The high nibble comes first: 0x3f becomes "3f". digits must hold 16 characters, as a nibble
// indexes it directly.
std::string HexWith(ByteView data, std::string_view digits) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds both directions: chars maps a 6-bit value to its character, and values maps a character
// back, with -1 for anything outside the alphabet. The name appears only in error messages.
struct Base64Alphabet {
  std::string_view name;
  std::string_view chars;
  bool padded;
  std::array<int8_t, 256> values;
};

constexpr Base64Alphabet MakeAlphabet(std::string_view name, std::string_view chars, bool padded) {
  Base64Alphabet a{name, chars, padded, {}};
  for (auto& v : a.values) v = -1;
  // The cast to uint8_t keeps the index from going negative where char is signed; Decode64 does
  // the same.
  for (size_t i = 0; i < chars.size(); ++i) a.values[static_cast<uint8_t>(chars[i])] = static_cast<int8_t>(i);
  return a;
}

constexpr std::string_view kStdChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr Base64Alphabet kStd = MakeAlphabet("base64", kStdChars, true);
constexpr Base64Alphabet kStdRaw = MakeAlphabet("base64", kStdChars, false);
constexpr Base64Alphabet kUrl = MakeAlphabet("base64url", kUrlChars, true);
constexpr Base64Alphabet kUrlRaw = MakeAlphabet("base64url", kUrlChars, false);

std::string Encode64(const Base64Alphabet& a, ByteView data) {
  const size_t full = data.size() / 3;
  const size_t rest = data.size() % 3;
  std::string out;
  // Exact output size. For 5 bytes that is 8 with padding, or 4 + 3 = 7 without.
  out.reserve(a.padded ? (data.size() + 2) / 3 * 4 : full * 4 + (rest == 0 ? 0 : rest + 1));
  size_t i = 0;
  for (size_t g = 0; g < full; ++g, i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit digits from the top. "Man" is 0x4d616e, giving
    // 19, 22, 5, 46 and so "TWFu".
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += a.chars[v >> 18];
    out += a.chars[(v >> 12) & 0x3f];
    out += a.chars[(v >> 6) & 0x3f];
    out += a.chars[v & 0x3f];
  }
  // The missing bytes count as zero, so the unused low bits of the last digit are zero, as
  // Decode64 demands. The single byte 0x41 gives "QQ==".
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += a.chars[v >> 18];
    out += a.chars[(v >> 12) & 0x3f];
    if (a.padded) out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    out += a.chars[v >> 18];
    out += a.chars[(v >> 12) & 0x3f];
    out += a.chars[(v >> 6) & 0x3f];
    if (a.padded) out += '=';
  }
  return out;
}

Result<Bytes> Decode64(const Base64Alphabet& a, std::string_view text) {
  // Split off the padding first so every remaining character must be a digit.
  size_t body = text.size();
  if (a.padded) {
    if (text.size() % 4 != 0) return Fail(Errorf("%s: invalid length %d", a.name, text.size()));
    // At most two: a third "=" is left in the body and reported there.
    for (int pad = 0; pad < 2 && body > 0 && text[body - 1] == '='; ++pad) --body;
  } else if (text.size() % 4 == 1) {
    // A lone extra character carries only 6 bits, too few for a byte. Lengths of 6 and 7 are fine,
    // 5 is not.
    return Fail(Errorf("%s: invalid length %d", a.name, text.size()));
  }

  Bytes out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    const char c = text[i];
    const int v = a.values[static_cast<uint8_t>(c)];
    if (v < 0) {
      // Reached for "=" in the middle, for a third "=" as in "A===" and for any "=" in an unpadded
      // alphabet.
      if (c == '=') return Fail(Errorf("%s: bad padding at input byte %d", a.name, i));
      return Fail(Errorf("%s: invalid character %q at input byte %d", a.name, std::string(1, c), i));
    }
    // acc holds only bits not yet written, so it never exceeds 12 bits. For "QQ" it reaches 1040
    // with 12 bits; 1040 >> 4 is 65, and the 4 bits left are zero. "QR" leaves 1 and is refused
    // below.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (acc != 0) return Fail(Errorf("%s: non-zero trailing bits at input byte %d", a.name, body - 1));
  return out;
}

}  // namespace

std::string HexEncode(ByteView data) { return HexWith(data, kHexLower); }
std::string HexEncodeUpper(ByteView data) { return HexWith(data, kHexUpper); }

Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // Writing the bound as i + 1 < size avoids the wrap that size - 1 would have on empty text,
  // which decodes to no bytes. A last unpaired character is left for the check below.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // When both characters are bad, the first one is reported.
      const size_t at = hi < 0 ? i : i + 1;
      return Fail(Errorf("hex: invalid character %q at input byte %d", std::string(1, text[at]), at));
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // "abz" fails on the "z" at byte 2, while "abc" fails for its odd length 3.
  if (text.size() % 2 != 0) {
    // Report a bad last character before the odd length, as it is the more useful fault.
    if (HexValue(text.back()) < 0) {
      return Fail(Errorf("hex: invalid character %q at input byte %d", std::string(1, text.back()), text.size() - 1));
    }
    return Fail(Errorf("hex: odd length %d", text.size()));
  }
  return out;
}

std::string Base64Encode(ByteView data) { return Encode64(kStd, data); }
std::string Base64EncodeRaw(ByteView data) { return Encode64(kStdRaw, data); }
std::string Base64UrlEncode(ByteView data) { return Encode64(kUrl, data); }
std::string Base64RawUrlEncode(ByteView data) { return Encode64(kUrlRaw, data); }

// Each decoder accepts only its own variant: "-" fails in Base64Decode, and Base64DecodeRaw
// rejects padded text.
Result<Bytes> Base64Decode(std::string_view text) { return Decode64(kStd, text); }
Result<Bytes> Base64DecodeRaw(std::string_view text) { return Decode64(kStdRaw, text); }
Result<Bytes> Base64UrlDecode(std::string_view text) { return Decode64(kUrl, text); }
Result<Bytes> Base64RawUrlDecode(std::string_view text) { return Decode64(kUrlRaw, text); }

}  // namespace kestrel
