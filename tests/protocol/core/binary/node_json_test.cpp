#include "protocol/core/binary/node_json.h"

#include <gtest/gtest.h>

#include "test_printers.h"

namespace kestrel::binary {
namespace {

using types::JID;

TEST(NodeJSONTest, ParsesAttributesAndContent) {
  auto n = NodeFromJSON(R"({"Tag":"message","Attrs":{"id":"X1","t":1700000000,"from":"123@s.whatsapp.net",
      "lid":"5@lid","chat":"120363@g.us","ch":"9@newsletter","srv":"s.whatsapp.net","flag":true,"f":12.0},
      "Content":[{"Tag":"body","Attrs":null,"Content":"aGk="},{"Tag":"empty"}]})");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->Tag, "message");
  EXPECT_EQ(n->Attrs.at("id"), Value(std::string("X1")));
  EXPECT_EQ(n->Attrs.at("t"), Value(int64_t{1700000000}));
  EXPECT_EQ(n->Attrs.at("from"), Value(JID("123", "s.whatsapp.net")));
  EXPECT_EQ(n->Attrs.at("lid"), Value(std::string("5@lid")));
  EXPECT_EQ(n->Attrs.at("chat"), Value(JID("120363", "g.us")));
  EXPECT_EQ(n->Attrs.at("ch"), Value(JID("9", "newsletter")));
  EXPECT_EQ(n->Attrs.at("srv"), Value(JID("", "s.whatsapp.net")));
  EXPECT_EQ(n->Attrs.at("flag"), Value(true));
  EXPECT_EQ(n->Attrs.at("f"), Value(int64_t{12}));
  ASSERT_EQ(n->GetChildren().size(), 2u);
  EXPECT_EQ(n->GetChildren()[0].Content, Value(ToBytes("hi")));
  EXPECT_FALSE(n->GetChildren()[1].HasContent());
}

TEST(NodeJSONTest, RejectsOtherContent) {
  auto n = NodeFromJSON(R"({"Tag":"x","Content":5})");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "node content must be an array of nodes or a base64 string");
  EXPECT_FALSE(NodeFromJSON("{"));
  EXPECT_FALSE(NodeFromJSON(R"({"Tag":"x","Content":"***"})"));
  EXPECT_FALSE(NodeFromJSON(R"([1])"));
}

TEST(NodeJSONTest, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += R"({"Tag":"n","Content":[)";
  deep += R"({"Tag":"leaf"})";
  for (int i = 0; i < 70; ++i) deep += "]}";
  EXPECT_FALSE(NodeFromJSON(deep));
}

TEST(NodeJSONTest, RoundTrip) {
  Node n{.Tag = "iq",
         .Attrs = {{"id", std::string("1")}, {"to", JID("", "s.whatsapp.net")}, {"n", int64_t{-3}}},
         .Content = Nodes{Node{.Tag = "enc", .Attrs = {}, .Content = Bytes{0, 1, 2, 250}}}};
  auto back = NodeFromJSON(NodeToJSON(n));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, n);
}

}  // namespace
}  // namespace kestrel::binary
