#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "protocol/core/binary/node.h"
#include "test_printers.h"

namespace kestrel::binary {
namespace {

using types::JID;

struct RenderCase {
  std::string name;
  Node node;
  std::string text;
};

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, Renders) { EXPECT_EQ(GetParam().node.String(), GetParam().text); }

Node Leaf(std::string tag, Value content = {}) {
  return Node{.Tag = std::move(tag), .Attrs = {}, .Content = std::move(content)};
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenderTest,
    ::testing::Values(
        RenderCase{"empty", Leaf("iq"), "<iq/>"},
        RenderCase{"sorted_attrs",
                   Node{.Tag = "iq",
                        .Attrs = {{"type", std::string("get")},
                                  {"id", std::string("1")},
                                  {"id2", std::string("2")},
                                  {"to", JID("", "s.whatsapp.net")},
                                  {"n", int64_t{-5}},
                                  {"ok", true}},
                        .Content = {}},
                   "<iq id2=\"2\" id=\"1\" n=\"-5\" ok=\"true\" to=\"s.whatsapp.net\" type=\"get\"/>"},
        RenderCase{"children", Node{.Tag = "a", .Attrs = {}, .Content = Nodes{Leaf("b"), Leaf("c", std::string("x"))}},
                   "<a><b/><c>x</c></a>"},
        RenderCase{"printable_bytes", Leaf("body", ToBytes("héllo wörld")), "<body>héllo wörld</body>"},
        RenderCase{"binary_bytes", Leaf("enc", Bytes{0x00, 0xAB, 0x10}), "<enc>00ab10</enc>"},
        RenderCase{"newline_bytes_are_hex", Leaf("enc", ToBytes("a\nb")), "<enc>610a62</enc>"},
        RenderCase{"bad_utf8_is_hex", Leaf("enc", Bytes{0xC3}), "<enc>c3</enc>"},
        RenderCase{"long_binary", Leaf("enc", Bytes(129, 0)), "<enc><!-- 129 bytes --></enc>"},
        RenderCase{"binary_128_is_hex", Leaf("enc", Bytes(128, 0xFF)), "<enc>" + std::string(256, 'f') + "</enc>"},
        RenderCase{"text_newlines", Leaf("t", std::string("a\nb\n")), "<t>a\\nb\\n</t>"},
        RenderCase{"jid_content", Leaf("jid", JID("1", 0, 2, 0, "lid")), "<jid>1:2@lid</jid>"},
        RenderCase{"media_conn",
                   Node{.Tag = "media_conn",
                        .Attrs = {{"auth", std::string("secret")},
                                  {"ip_token", std::string("secret2")},
                                  {"ttl", std::string("300")}},
                        .Content = {}},
                   "<media_conn auth=\"[redacted]\" ip_token=\"[redacted]\" ttl=\"300\"/>"},
        RenderCase{"auth_elsewhere_shown", Node{.Tag = "iq", .Attrs = {{"auth", std::string("x")}}, .Content = {}},
                   "<iq auth=\"x\"/>"},
        RenderCase{
            "relay",
            Node{.Tag = "relay",
                 .Attrs = {},
                 .Content = Nodes{Leaf("token", Bytes{1}), Leaf("auth_token", Bytes{2}), Leaf("key", std::string("k")),
                                  Leaf("hbh_key", Bytes{3}), Leaf("te2", Bytes{4}), Leaf("token")}},
            "<relay><token>[redacted]</token><auth_token>[redacted]</auth_token><key>[redacted]</key>"
            "<hbh_key>[redacted]</hbh_key><te2>04</te2><token/></relay>"},
        RenderCase{"key_outside_relay_shown", Node{.Tag = "x", .Attrs = {}, .Content = Nodes{Leaf("key", Bytes{1})}},
                   "<x><key>01</key></x>"},
        RenderCase{
            "privacy_tokens",
            Node{.Tag = "message",
                 .Attrs = {},
                 .Content = Nodes{Node{.Tag = "tctoken", .Attrs = {{"t", std::string("5")}}, .Content = Bytes{1, 2}},
                                  Leaf("cstoken", Bytes{3}),
                                  Node{.Tag = "tokens",
                                       .Attrs = {},
                                       .Content = Nodes{Leaf("privacy_token", ToBytes("abc"))}}}},
            "<message><tctoken t=\"5\">[redacted]</tctoken><cstoken>[redacted]</cstoken>"
            "<tokens><privacy_token>[redacted]</privacy_token></tokens></message>"}),
    [](const auto& info) { return info.param.name; });

TEST(RenderTest, FormatterUsesRendering) {
  Node n{.Tag = "iq", .Attrs = {{"id", std::string("1")}}, .Content = {}};
  EXPECT_EQ(Sprintf("%v", n), "<iq id=\"1\"/>");
  EXPECT_EQ(Sprintf("%T", n), "binary.Node");
}

TEST(NodeTest, ChildHelpers) {
  Node tree{.Tag = "iq",
            .Attrs = {},
            .Content = Nodes{
                Node{.Tag = "list",
                     .Attrs = {},
                     .Content = Nodes{Leaf("item", std::string("1")), Leaf("other"), Leaf("item", std::string("2"))}},
                Leaf("list", std::string("second"))}};
  EXPECT_EQ(tree.GetChildren().size(), 2u);
  EXPECT_TRUE(Leaf("x", std::string("t")).GetChildren().empty());
  auto items = tree.GetChildByTag("list").GetChildrenByTag("item");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Content, Value(std::string("2")));
  EXPECT_EQ(tree.GetChildByTag("list", "item").Content, Value(std::string("1")));
  EXPECT_EQ(tree.GetChildByTag("list", "missing"), Node{});
  EXPECT_FALSE(tree.GetOptionalChildByTag("nope"));
  auto found = tree.GetOptionalChildByTag("list", "other");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Tag, "other");
  EXPECT_EQ(tree.FindChildByTag({}), &tree);
}

}  // namespace
}  // namespace kestrel::binary
