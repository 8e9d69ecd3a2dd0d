/*
 * Checks hex and Base64 coding against fixed texts, exact error messages and a round trip over
 * long data. The four Base64 variants sit in one table of function pointers, so the vector test
 * and the round-trip test put the same data through each of them. Expected texts are written once,
 * in padded standard form, and StripPadding and ToUrl derive what the other variants must give.
 * The rejection tests compare whole messages, so both the wording and the byte offsets are pinned.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using Decoder = Result<Bytes> (*)(std::string_view);
using Encoder = std::string (*)(ByteView);

// The two flags are not passed to the functions. They only tell the tests which text and length to
// expect, so they must agree with the functions in the same row.
struct Variant {
  const char* name;
  Encoder encode;
  Decoder decode;
  bool padded;
  bool url;
};

const Variant kVariants[] = {
    {"std", Base64Encode, Base64Decode, true, false},
    {"raw-std", Base64EncodeRaw, Base64DecodeRaw, false, false},
    {"url", Base64UrlEncode, Base64UrlDecode, true, true},
    {"raw-url", Base64RawUrlEncode, Base64RawUrlDecode, false, true},
};

// Turns "Zg==" into "Zg". The empty check keeps back() off an empty string, which is what the
// empty vector passes in.
std::string StripPadding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Swaps only the two digits in which the alphabets differ and leaves padding alone: "+/8=" becomes
// "-_8=".
std::string ToUrl(std::string s) {
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

TEST(HexTest, EncodesAndDecodesBothCases) {
  struct Case {
    Bytes data;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{0x00}, "00", "00"},
      {{0xff}, "ff", "FF"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef", "0123456789ABCDEF"},
      {ToBytes("foobar"), "666f6f626172", "666F6F626172"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower);
    EXPECT_EQ(HexEncode(c.data), c.lower);
    EXPECT_EQ(HexEncodeUpper(c.data), c.upper);
    EXPECT_EQ(HexDecode(c.lower).value(), c.data);
    EXPECT_EQ(HexDecode(c.upper).value(), c.data);
  }
  // The table's columns are each in one case, so mixing both within a text is tested apart.
  EXPECT_EQ(HexDecode("aBcD").value(), (Bytes{0xab, 0xcd}));
}

TEST(HexTest, RejectsBadInput) {
  struct Case {
    std::string_view in;
    std::string_view message;
  };
  // "abz" has both faults, an odd length of 3 and a bad digit at 2, and expects the digit to be
  // reported. The last row gives its length explicitly because a view made from the bare literal
  // would end before the NUL.
  const Case cases[] = {
      {"a", "hex: odd length 1"},
      {"abc", "hex: odd length 3"},
      {"0g", "hex: invalid character \"g\" at input byte 1"},
      {"zz", "hex: invalid character \"z\" at input byte 0"},
      {"00 1", "hex: invalid character \" \" at input byte 2"},
      {"0x00", "hex: invalid character \"x\" at input byte 1"},
      {"abz", "hex: invalid character \"z\" at input byte 2"},
      {std::string_view("0\0", 2), "hex: invalid character \"\\x00\" at input byte 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = HexDecode(c.in);
    // Stops the test here on an unexpected success, so that error() is not read from a result
    // holding a value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// RFC 4648 section 10, plus inputs that use the two alphabet-specific digits.
TEST(Base64Test, Rfc4648VectorsInEveryVariant) {
  struct Case {
    Bytes data;
    std::string padded_std;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which gives "+/+/" and so
  // uses both alphabet-specific digits.
  const Case cases[] = {
      {ToBytes(""), ""},
      {ToBytes("f"), "Zg=="},
      {ToBytes("fo"), "Zm8="},
      {ToBytes("foo"), "Zm9v"},
      {ToBytes("foob"), "Zm9vYg=="},
      {ToBytes("fooba"), "Zm9vYmE="},
      {ToBytes("foobar"), "Zm9vYmFy"},
      {{0xfb, 0xff, 0xbf}, "+/+/"},
      {{0xfb, 0xff}, "+/8="},
      {{0xfb}, "+w=="},
      {{0x00, 0x00, 0x00, 0x00}, "AAAAAA=="},
  };
  for (const auto& c : cases) {
    for (const auto& v : kVariants) {
      std::string want = c.padded_std;
      // For the raw-url variant both steps apply: "+/8=" loses its padding and then becomes "-_8".
      if (!v.padded) want = StripPadding(want);
      if (v.url) want = ToUrl(want);
      SCOPED_TRACE(std::string(v.name) + " " + want);
      EXPECT_EQ(v.encode(c.data), want);
      // Decodes the expected text, not the encoder's output, so a mistake shared by both
      // directions cannot cancel itself out.
      auto got = v.decode(want);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.data);
    }
  }
}

TEST(Base64Test, RejectsBadInput) {
  struct Case {
    Decoder decode;
    std::string_view in;
    std::string_view message;
  };
  // The order of checks shows in rows with two faults: nine characters with a newline among them
  // are reported as a bad length, while eight with "\r\n" reach the character check. For trailing
  // bits, "Zg==" is the valid form of one byte; "h" is 33, binary 100001, whose low four bits
  // belong to no byte and must be zero.
  const Case cases[] = {
      // Lengths.
      {Base64Decode, "Zg", "base64: invalid length 2"},
      {Base64Decode, "Zg=", "base64: invalid length 3"},
      {Base64Decode, "Zm9vY", "base64: invalid length 5"},
      {Base64DecodeRaw, "Zm9vY", "base64: invalid length 5"},
      {Base64RawUrlDecode, "Z", "base64url: invalid length 1"},
      {Base64UrlDecode, "Zm8", "base64url: invalid length 3"},
      // Padding: too much, in the middle, or in a raw variant.
      {Base64Decode, "Z===", "base64: bad padding at input byte 1"},
      {Base64Decode, "====", "base64: bad padding at input byte 0"},
      {Base64Decode, "Zg==Zg==", "base64: bad padding at input byte 2"},
      {Base64Decode, "Zm=v", "base64: bad padding at input byte 2"},
      {Base64DecodeRaw, "Zg==", "base64: bad padding at input byte 2"},
      {Base64DecodeRaw, "Zm8=", "base64: bad padding at input byte 3"},
      {Base64RawUrlDecode, "Zg==", "base64url: bad padding at input byte 2"},
      // Non-zero bits after the last whole byte.
      {Base64Decode, "Zh==", "base64: non-zero trailing bits at input byte 1"},
      {Base64Decode, "Zm9=", "base64: non-zero trailing bits at input byte 2"},
      {Base64RawUrlDecode, "Zh", "base64url: non-zero trailing bits at input byte 1"},
      // The other alphabet's digits.
      {Base64Decode, "-_-_", "base64: invalid character \"-\" at input byte 0"},
      {Base64DecodeRaw, "+_8", "base64: invalid character \"_\" at input byte 1"},
      {Base64UrlDecode, "+/+/", "base64url: invalid character \"+\" at input byte 0"},
      {Base64RawUrlDecode, "-/8", "base64url: invalid character \"/\" at input byte 1"},
      // Characters outside both alphabets.
      {Base64Decode, "Zm9v\nYmFy", "base64: invalid length 9"},
      {Base64Decode, "Zm9v\r\nYm", "base64: invalid character \"\\r\" at input byte 4"},
      {Base64Decode, "Zm 9", "base64: invalid character \" \" at input byte 2"},
      {Base64Decode, "Zm9v!A==", "base64: invalid character \"!\" at input byte 4"},
      {Base64UrlDecode, "Zm9\xff", "base64url: invalid character \"\\xff\" at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = c.decode(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  Bytes data;
  for (int rep = 0; rep < 1000; ++rep) {
    // 7 has no factor in common with 256, so each run of 256 steps yields every byte value once,
    // and rep shifts where the run starts. The cast keeps the low eight bits.
    for (int b = 0; b < 256; ++b) data.push_back(static_cast<uint8_t>(b * 7 + rep));
  }
  // The 256000 bytes leave a remainder of 1 when divided by 3; dropping one or two bytes gives
  // remainders 0 and 2, so each kind of final group is covered.
  for (size_t trim = 0; trim < 3; ++trim) {
    Bytes in(data.begin(), data.end() - trim);
    for (const auto& v : kVariants) {
      SCOPED_TRACE(std::string(v.name) + " trim " + std::to_string(trim));
      auto text = v.encode(in);
      // Padded text rounds up to whole groups of four, raw text to whole digits: 256000 bytes give
      // 341336 and 341334 characters.
      EXPECT_EQ(text.size(), v.padded ? (in.size() + 2) / 3 * 4 : (in.size() * 4 + 2) / 3);
      EXPECT_EQ(v.decode(text).value(), in);
    }
    EXPECT_EQ(HexDecode(HexEncode(in)).value(), in);
  }
}

}  // namespace
}  // namespace kestrel
