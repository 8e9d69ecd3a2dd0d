/*
 * Checks that errors keep their text, identity and data when wrapped: Errorf with %w joins the
 * messages, Is finds a cause through several wraps, and As recovers a concrete error type. Result
 * is checked for holding a value or an error and for chaining calls.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kestrel {
namespace {

// Shared by the tests as one object, because Is does not match a separate error with equal text.
const Error kErrBase = Error::New("base failure");

struct StatusError : ErrorBase {
  explicit StatusError(int c) : code(c) {}
  std::string Message() const override { return Sprintf("status %d", code); }
  int code;
};

TEST(ErrorTest, WrappingKeepsPrefixesAndIsFindsThroughThreeWraps) {
  Error e1 = Errorf("failed to load session with %s: %w", "123@s.whatsapp.net", kErrBase);
  Error e2 = Errorf("decrypt: %w", e1);
  Error e3 = Errorf("handle message: %w", e2);
  EXPECT_EQ(e3.Message(), "handle message: decrypt: failed to load session with 123@s.whatsapp.net: base failure");
  EXPECT_TRUE(Is(e3, kErrBase));
  EXPECT_TRUE(Is(e3, e1));
  EXPECT_FALSE(Is(e3, Error::New("base failure")));  // equal text, different error
  EXPECT_FALSE(Is(e1, e3));
}

TEST(ErrorTest, AsFindsDataCarryingError) {
  Error inner = Error::Make<StatusError>(401);
  Error outer = Errorf("request failed: %w", inner);
  const auto* se = As<StatusError>(outer);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, 401);
  EXPECT_EQ(outer.Message(), "request failed: status 401");
  EXPECT_EQ(As<StatusError>(kErrBase), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return Fail(Errorf("odd value %d", v));
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Message(), "odd value 3");
  // Goes from 8 to 4, 2 and 1; each step receives an even number, so none fails.
  auto chained = half(8).and_then(half).and_then(half);
  EXPECT_EQ(*chained, 1);
}

}  // namespace
}  // namespace kestrel
