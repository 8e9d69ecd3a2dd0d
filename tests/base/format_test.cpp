/*
 * Compares Sprintf's output with fixed texts, verb by verb, and checks that Errorf links its cause
 * only with %w. The table holds finished strings, so all formatting happens while it is built,
 * before the first comparison. Point shows how a struct takes part, through a FormatTo overload
 * beside it.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "base/bytes.h"

namespace kestrel {
namespace {

struct Point {
  static constexpr std::string_view kTypeName = "types.Point";
  int x;
  std::string label;
};
void FormatTo(std::string& out, const Point& p, const FormatSpec& s) {
  // One chain of calls serves every style, with the spec picking the form: {3 a} for %v, {X:3
  // Label:a} for %+v, and the type name with a quoted label for %#v.
  FieldWriter(out, s, Point::kTypeName).Field("X", p.x).Field("Label", p.label).Done();
}

TEST(FormatTest, VerbTable) {
  const Point p{3, "a"};
  const std::vector<uint8_t> bytes{0x01, 0xab, 0xff};
  // A missing or mismatched argument is expected to leave a marker in the text, such as "1
  // %!d(MISSING)", and the rest is still formatted.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Sprintf("%s|%d|%x|%X", "text", -42, 255, 255), "text|-42|ff|FF"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, 42, 42), "   42|42   |00042|+42"},
      {Sprintf("%f|%.2f|%v|%v", 1.5, 3.14159, 0.25, 1e21), "1.500000|3.14|0.25|1e+21"},
      {Sprintf("%v|%t", true, false), "true|false"},
      {Sprintf("%q", "a\"b\n\x01\xff"), "\"a\\\"b\\n\\x01\\xff\""},
      {Sprintf("%q|%c", 'x', 0x263A), "'x'|\u263A"},
      {Sprintf("%x|%X|% x", bytes, bytes, bytes), "01abff|01ABFF|01 ab ff"},
      {Sprintf("%v|%#v", bytes, bytes), "[1 171 255]|[]byte{0x1, 0xab, 0xff}"},
      {Sprintf("%v|%+v|%#v", p, p, p), "{3 a}|{X:3 Label:a}|types.Point{X:3, Label:\"a\"}"},
      {Sprintf("%T|%T|%T|%T", p, std::string("s"), 1, bytes), "types.Point|string|int|[]uint8"},
      {Sprintf("%v|%v", std::vector<int>{1, 2}, std::optional<int>{}), "[1 2]|<nil>"},
      {Sprintf("%v", std::map<std::string, int>{{"a", 1}, {"b", 2}}), "map[a:1 b:2]"},
      {Sprintf("%v|%v|%v", std::chrono::milliseconds(1500), std::chrono::seconds(125), std::chrono::microseconds(3)),
       "1.5s|2m5s|3µs"},
      {Sprintf("%v|%s", Redacted{"key"}, Redacted{}), "[redacted]|[redacted]"},
      {Sprintf("100%% %d", 5), "100% 5"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%v|%w", Error::New("boom"), Error::New("bang")), "boom|bang"},
      {Sprintf("%.3s|%8s|%-4s|", "abcdef", "right", "l"), "abc|   right|l   |"},
      {Sprintf("%#x|%08.3f", 255, 3.14159), "0xff|0003.142"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, ErrorfWrapsOnlyWithW) {
  Error cause = Error::New("cause");
  Error wrapped = Errorf("outer: %w", cause);
  Error flat = Errorf("outer: %v", cause);
  EXPECT_TRUE(Is(wrapped, cause));
  EXPECT_FALSE(Is(flat, cause));
  // Both texts are equal, so only Is can tell the linked error from the flat one.
  EXPECT_EQ(flat.Message(), wrapped.Message());
}

}  // namespace
}  // namespace kestrel
