/*
 * Checks that UnpadMessage reads the pad length from the last byte, requires each removed byte to
 * equal it, and does so for version 2 but not for version 3. A table covers results and failures;
 * separate checks pin the errors for empty, inconsistent and oversized input.
 */
#include <gtest/gtest.h>

#include "protocol/receive/unpad.h"

namespace kestrel::receive {
namespace {

TEST(UnpadMessage, Table) {
  struct Case {
    const char* name;
    Bytes in;
    int version;
    std::optional<Bytes> out;  // nothing: an error
  };
  const std::vector<Case> cases = {
      {"three of three", {'h', 'i', 3, 3, 3}, 2, Bytes{'h', 'i'}},
      {"one", {'h', 1}, 2, Bytes{'h'}},
      {"zero removes nothing", {'h', 0}, 2, Bytes{'h', 0}},
      {"disagreeing padding", {'h', 2, 3}, 2, std::nullopt},
      {"length beyond the plaintext", {4, 4, 4}, 2, std::nullopt},
      {"all padding", {2, 2}, 2, Bytes{}},
      {"empty", {}, 2, std::nullopt},
      {"version 3 is never unpadded", {'h', 3, 3, 3}, 3, Bytes{'h', 3, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = UnpadMessage(c.in, c.version);
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.out);
    }
  }
  EXPECT_TRUE(Is(UnpadMessage(Bytes{}, 2).error(), kErrPlaintextEmpty));
  EXPECT_EQ(UnpadMessage(Bytes{'a', 2, 3}, 2).error().Message(), "plaintext doesn't have expected padding");
}

TEST(UnpadMessage, OversizedPlaintextIsRefusedBeforeDecoding) {
  // One byte over the limit. The 1s would be valid padding of length one, so size alone explains
  // the refusal, in version 3 too.
  Bytes big(kMaxPlaintextSize + 1, 1);
  EXPECT_TRUE(Is(UnpadMessage(big, 2).error(), kErrPlaintextTooLarge));
  EXPECT_TRUE(Is(UnpadMessage(big, 3).error(), kErrPlaintextTooLarge));
}

}  // namespace
}  // namespace kestrel::receive
