#include "protocol/core/binary/attr_utility.h"

#include <gtest/gtest.h>

#include "test_printers.h"

namespace kestrel::binary {
namespace {

using types::JID;

Node Sample() {
  return Node{.Tag = "message",
              .Attrs = {{"id", std::string("ABC")},
                        {"from", JID("1", "s.whatsapp.net")},
                        {"t", std::string("1700000000")},
                        {"ms", std::string("1700000000123")},
                        {"zero", std::string("0")},
                        {"neg", std::string("-7")},
                        {"big", std::string("18446744073709551615")},
                        {"yes", std::string("True")},
                        {"no", std::string("F")},
                        {"bad", std::string("x1")}},
              .Content = {}};
}

TEST(AttrUtilityTest, TypedReads) {
  Node n = Sample();
  auto ag = n.AttrGetter();
  EXPECT_EQ(ag.String("id"), "ABC");
  EXPECT_EQ(ag.JID("from"), JID("1", "s.whatsapp.net"));
  EXPECT_EQ(ag.Int("neg"), -7);
  EXPECT_EQ(ag.Uint64("big"), 18446744073709551615ULL);
  EXPECT_TRUE(ag.Bool("yes"));
  EXPECT_FALSE(ag.Bool("no"));
  EXPECT_EQ(ag.UnixTime("t"), Timestamp(std::chrono::seconds(1700000000)));
  EXPECT_EQ(ag.UnixMilli("ms"), Timestamp(std::chrono::milliseconds(1700000000123)));
  auto [zero, present] = ag.GetUnixTime("zero", true);
  EXPECT_TRUE(present);
  EXPECT_EQ(zero, Timestamp());
  EXPECT_TRUE(ag.OK());
  EXPECT_EQ(ag.Error(), std::nullopt);
}

TEST(AttrUtilityTest, OptionalFormsCollectNothingWhenMissing) {
  Node n = Sample();
  auto ag = n.AttrGetter();
  EXPECT_EQ(ag.OptionalString("missing"), "");
  EXPECT_EQ(ag.OptionalInt("missing"), 0);
  EXPECT_FALSE(ag.OptionalBool("missing"));
  EXPECT_EQ(ag.OptionalUnixTime("missing"), Timestamp());
  EXPECT_EQ(ag.OptionalJID("missing"), std::nullopt);
  EXPECT_EQ(ag.OptionalJID("from"), JID("1", "s.whatsapp.net"));
  EXPECT_EQ(ag.OptionalJIDOrEmpty("missing"), JID());
  EXPECT_TRUE(ag.OK());
}

TEST(AttrUtilityTest, CollectsErrors) {
  Node n = Sample();
  auto ag = n.AttrGetter();
  EXPECT_EQ(ag.String("missing"), "");
  EXPECT_EQ(ag.JID("missing"), JID());
  EXPECT_EQ(ag.String("from"), "");
  EXPECT_EQ(ag.JID("id"), JID());
  EXPECT_EQ(ag.Int("bad"), 0);
  EXPECT_EQ(ag.Uint64("neg"), 0u);
  EXPECT_FALSE(ag.Bool("bad"));
  EXPECT_EQ(ag.OptionalInt("bad"), 0);
  ASSERT_EQ(ag.Errors.size(), 8u);
  EXPECT_FALSE(ag.OK());
  auto err = ag.Error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(),
            "[didn't find required attribute 'missing' "
            "didn't find required JID attribute 'missing' "
            "expected attribute 'from' to be string, but was types.JID "
            "expected attribute 'id' to be JID, but was string "
            "failed to parse int in attribute 'bad': strconv.ParseInt: parsing \"x1\": invalid syntax "
            "failed to parse uint in attribute 'neg': strconv.ParseUint: parsing \"-7\": invalid syntax "
            "failed to parse bool in attribute 'bad': strconv.ParseBool: parsing \"x1\": invalid syntax "
            "failed to parse int in attribute 'bad': strconv.ParseInt: parsing \"x1\": invalid syntax]");
}

TEST(AttrUtilityTest, OwnsAttributesOfATemporary) {
  auto ag = Sample().AttrGetter();
  EXPECT_EQ(ag.String("id"), "ABC");
  auto copy = ag;
  EXPECT_EQ(copy.Attrs().size(), 10u);
}

}  // namespace
}  // namespace kestrel::binary
