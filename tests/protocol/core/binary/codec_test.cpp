#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "protocol/core/binary/decoder.h"
#include "protocol/core/binary/encoder.h"
#include "protocol/core/binary/errors.h"
#include "protocol/core/binary/token.h"
#include "test_printers.h"

namespace kestrel::binary {
namespace {

using types::JID;

Bytes Encode(const Node& n) {
  auto r = Marshal(n);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : Bytes{};
}

// Bytes of the encoded node after the flag byte.
Bytes Body(const Node& n) {
  Bytes b = Encode(n);
  return Bytes(b.begin() + 1, b.end());
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Compress(ByteView data) {
  uLongf size = compressBound(data.size());
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), 9), Z_OK);
  out.resize(size);
  return out;
}

const Bytes kUser123 = {255, 130, 0x12, 0x3F};

// How one value encodes: the node <message> with the value as content is
// 248 2 19 followed by the value's bytes.
struct ValueCase {
  std::string name;
  Value value;
  Bytes bytes;
  Value decoded;
};

class ValueGoldenTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueGoldenTest, EncodesAndDecodes) {
  const auto& c = GetParam();
  Node n{.Tag = "message", .Attrs = {}, .Content = c.value};
  Bytes want = Cat({{0, 248, 2, 19}, c.bytes});
  EXPECT_EQ(Encode(n), want);
  auto back = Unmarshal(ByteView(want).subspan(1));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Tag, "message");
  EXPECT_EQ(back->Content, c.decoded) << ValueText(back->Content);
}

Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }

INSTANTIATE_TEST_SUITE_P(
    Table, ValueGoldenTest,
    ::testing::Values(
        ValueCase{"single_token", std::string("message"), {19}, std::string("message")},
        ValueCase{"double_token", std::string("read-self"), {236, 0}, std::string("read-self")},
        ValueCase{"binary_text", std::string("abc"), {252, 3, 'a', 'b', 'c'}, Bytes{'a', 'b', 'c'}},
        ValueCase{"nibble", std::string("123"), {255, 130, 0x12, 0x3F}, std::string("123")},
        ValueCase{"nibble_even", std::string("12-."), {255, 2, 0x12, 0xAB}, std::string("12-.")},
        ValueCase{"hex", std::string("1A"), {251, 1, 0x1A}, std::string("1A")},
        ValueCase{"hex_odd", std::string("ABCDEF0"), {251, 0x84, 0xAB, 0xCD, 0xEF, 0x0F}, std::string("ABCDEF0")},
        ValueCase{"lower_hex_is_binary", std::string("1a"), {252, 2, '1', 'a'}, Bytes{'1', 'a'}},
        ValueCase{"empty_text", std::string(""), {255, 0}, std::string("")},
        ValueCase{"int", int64_t{123}, {255, 130, 0x12, 0x3F}, std::string("123")},
        ValueCase{"uint_token", uint32_t{401}, {141}, std::string("401")},
        ValueCase{"bool", true, {155}, std::string("true")},
        ValueCase{"ad_jid", JID("123", 0, 2, 0, "s.whatsapp.net"), Cat({{247, 0, 2}, kUser123}),
                  JID("123", 0, 2, 0, "s.whatsapp.net")},
        ValueCase{"plain_jid", JID("123", "s.whatsapp.net"), Cat({{250}, kUser123, {3}}), JID("123", "s.whatsapp.net")},
        ValueCase{"lid_jid", JID("123", 0, 7, 0, "lid"), Cat({{247, 1, 7}, kUser123}), JID("123", 0, 7, 0, "lid")},
        ValueCase{"lid_raw_agent_dropped", JID("123", 1, 7, 0, "lid"), Cat({{247, 1, 7}, kUser123}),
                  JID("123", 0, 7, 0, "lid")},
        ValueCase{"lid_device0_is_pair", JID("123", "lid"), Cat({{250}, kUser123, {118}}), JID("123", "lid")},
        ValueCase{"hosted", JID("123", "hosted"), Cat({{247, 128, 0}, kUser123}), JID("123", "hosted")},
        ValueCase{"hosted_lid", JID("123", 0, 3, 0, "hosted.lid"), Cat({{247, 129, 3}, kUser123}),
                  JID("123", 0, 3, 0, "hosted.lid")},
        ValueCase{"msgr", JID("123", 0, 258, 0, "msgr"), Cat({{246}, kUser123, {1, 2, 204}}),
                  JID("123", 0, 258, 0, "msgr")},
        ValueCase{"interop", JID("123", 0, 2, 5, "interop"),
                  Cat({{245}, kUser123, {0, 2, 0, 5}, {252, 7, 'i', 'n', 't', 'e', 'r', 'o', 'p'}}),
                  JID("123", 0, 2, 5, "interop")},
        ValueCase{"server_only", JID("", "s.whatsapp.net"), {250, 0, 3}, JID("", "s.whatsapp.net")},
        ValueCase{"binary_255", Repeat(7, 255), Cat({{252, 255}, Repeat(7, 255)}), Repeat(7, 255)},
        ValueCase{"binary_300", Repeat(7, 300), Cat({{253, 0, 1, 44}, Repeat(7, 300)}), Repeat(7, 300)},
        ValueCase{"binary_20bit_max", Repeat(1, (1 << 20) - 1),
                  Cat({{253, 0x0F, 0xFF, 0xFF}, Repeat(1, (1 << 20) - 1)}), Repeat(1, (1 << 20) - 1)},
        ValueCase{"binary_32bit", Repeat(1, 1 << 20), Cat({{254, 0, 0x10, 0, 0}, Repeat(1, 1 << 20)}),
                  Repeat(1, 1 << 20)},
        ValueCase{"empty_list_is_nothing", Nodes{}, {0}, Value()}),
    [](const auto& info) { return info.param.name; });

TEST(CodecTest, JIDWithAgentFiveDecodesOnDefaultServer) {
  Bytes body = Cat({{248, 2, 19, 247, 5, 0}, kUser123});
  auto n = Unmarshal(body);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->Content, Value(JID("123", 5, 0, 0, "s.whatsapp.net")));
}

TEST(CodecTest, EmptyAttributesAreSkippedAndNotCounted) {
  Node n{.Tag = "iq", .Attrs = {{"id", std::string("")}, {"type", std::string("get")}, {"to", Value()}}, .Content = {}};
  EXPECT_EQ(Body(n), (Bytes{248, 3, 25, 4, 41}));
}

TEST(CodecTest, IqHeader) {
  Node n{.Tag = "iq", .Attrs = {{"id", std::string("1")}, {"type", std::string("get")}}, .Content = {}};
  Bytes body = Body(n);
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(body[0], 248);
  EXPECT_EQ(body[1], 5);
  EXPECT_EQ(body[2], 25);
  auto back = Unmarshal(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n);
}

TEST(CodecTest, TagZeroIsEmptyListHeader) {
  EXPECT_EQ(Body(Node{.Tag = "0", .Attrs = {}, .Content = {}}), (Bytes{248, 0}));
}

// Found by fuzzing: a decoded tag "0" encodes as the bare header 248 0.
TEST(CodecTest, DecodedZeroTagEncodesAsHeaderOnly) {
  auto n = Unmarshal(Bytes{248, 2, 45, 43});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Tag, "0");
  EXPECT_EQ(n->Content, Value(std::string("urn:xmpp:ping")));
  EXPECT_EQ(Encode(*n), (Bytes{0, 248, 0}));
  EXPECT_TRUE(Is(Unmarshal(Bytes{248, 0}).error(), kErrInvalidNode));
}

TEST(CodecTest, ListOf300Nodes) {
  Nodes children(300, Node{.Tag = "item", .Attrs = {}, .Content = {}});
  Node n{.Tag = "list", .Attrs = {}, .Content = children};
  Bytes body = Body(n);
  Bytes head(body.begin(), body.begin() + 6);
  EXPECT_EQ(head, (Bytes{248, 2, 113, 249, 1, 44}));
  auto back = Unmarshal(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetChildren().size(), 300u);
}

TEST(CodecTest, InvalidTokenTag) {
  for (uint8_t tag : {240, 241, 242, 243, 244}) {
    auto n = Unmarshal(Bytes{248, 2, 19, tag});
    ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), kErrInvalidToken));
    EXPECT_EQ(n.error().Message(), "invalid token with tag " + std::to_string(tag) + " at position 3");
  }
  // Also in the tag position.
  auto n = Unmarshal(Bytes{248, 1, 242});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "invalid token with tag 242 at position 2");
}

TEST(CodecTest, ZlibFrameDecodesLikePlain) {
  Node n{.Tag = "message",
         .Attrs = {{"id", std::string("ABCD")}, {"from", JID("123", "s.whatsapp.net")}},
         .Content = Nodes{Node{.Tag = "body", .Attrs = {}, .Content = Bytes(500, 'x')}}};
  Bytes plain = Encode(n);
  Bytes body(plain.begin() + 1, plain.end());
  Bytes compressed = Cat({{2}, Compress(body)});
  auto a = Unpack(plain);
  auto b = Unpack(compressed);
  ASSERT_TRUE(a && b) << (b ? "" : b.error().Message());
  EXPECT_EQ(*a, *b);
  auto direct = DecodePayload(compressed);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, n);
  auto direct_plain = DecodePayload(plain);
  ASSERT_TRUE(direct_plain);
  EXPECT_EQ(*direct_plain, n);
}

TEST(CodecTest, ZlibFailures) {
  auto bad_header = Unpack(Bytes{2, 0x12, 0x34, 0x56});
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.error().Message().rfind("failed to create zlib reader: ", 0), 0u);
  Bytes good = Compress(Bytes(1000, 'a'));
  Bytes truncated = Cat({{2}, Bytes(good.begin(), good.begin() + good.size() / 2)});
  EXPECT_FALSE(Unpack(truncated));
  Bytes corrupt = Cat({{2}, good});
  corrupt.back() ^= 0xFF;
  EXPECT_FALSE(Unpack(corrupt));
}

TEST(CodecTest, ZlibInflationIsCapped) {
  Bytes zeros(kMaxInflatedSize + 1, 0);
  auto over = Unpack(Cat({{2}, Compress(zeros)}));
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), kErrInflatedTooLarge));
  zeros.resize(kMaxInflatedSize);
  auto at_cap = Unpack(Cat({{2}, Compress(zeros)}));
  ASSERT_TRUE(at_cap) << at_cap.error().Message();
  EXPECT_EQ(at_cap->size(), kMaxInflatedSize);
}

TEST(CodecTest, EmptyPayloadIsAnError) {
  auto u = Unpack(Bytes{});
  ASSERT_FALSE(u);
  EXPECT_TRUE(Is(u.error(), kErrEmptyPayload));
  auto d = DecodePayload(Bytes{});
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), kErrEmptyPayload));
  auto only_flag = Unpack(Bytes{0});
  ASSERT_TRUE(only_flag);
  EXPECT_TRUE(only_flag->empty());
  EXPECT_FALSE(Unmarshal(*only_flag));
}

TEST(CodecTest, LeftoverBytes) {
  Bytes body = Body(Node{.Tag = "iq", .Attrs = {{"id", std::string("1")}}, .Content = {}});
  body.push_back(1);
  body.push_back(2);
  auto n = Unmarshal(body);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "2 leftover bytes after decoding");
  EXPECT_TRUE(Is(n.error(), kErrLeftoverBytes));
  const auto* left = As<LeftoverBytesError>(n.error());
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->count(), 2u);
  EXPECT_EQ(left->node().Tag, "iq");
  EXPECT_EQ(std::get<std::string>(left->node().Attrs.at("id")), "1");
}

TEST(CodecTest, NestingIsBounded) {
  auto nested = [](int lists) {
    Node n{.Tag = "leaf", .Attrs = {}, .Content = {}};
    for (int i = 0; i < lists; ++i) n = Node{.Tag = "n", .Attrs = {}, .Content = Nodes{n}};
    return Body(n);
  };
  EXPECT_TRUE(Unmarshal(nested(kMaxDepth)));
  auto deep = Unmarshal(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(Is(deep.error(), kErrTooDeep));
  // A hostile stream of list headers far past the limit fails the same way, without recursing on.
  Bytes bomb;
  for (int i = 0; i < 100000; ++i) bomb.insert(bomb.end(), {248, 2, 19, 248, 1});
  auto b = Unmarshal(bomb);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), kErrTooDeep));
}

// Found by fuzzing: JID parts that are JIDs again must not recurse without bound.
TEST(CodecTest, NestedJIDPartsAreRefused) {
  Bytes body = {248, 2, 19};
  body.insert(body.end(), 100000, 250);
  auto n = Unmarshal(body);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), kErrInvalidJIDType));
  EXPECT_EQ(n.error().Message(), "invalid JID type: user is not text (tag 250 at position 4)");
  for (uint8_t inner : {245, 246, 247, 248, 249}) {
    auto r = Unmarshal(Bytes{248, 2, 19, 250, inner, 0, 0, 0, 0});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrInvalidJIDType)) << r.error().Message();
  }
}

TEST(CodecTest, EveryTruncationFailsCleanly) {
  Node n{.Tag = "message",
         .Attrs = {{"id", std::string("3EB0ABCDEF")},
                   {"to", JID("123", 0, 2, 0, "s.whatsapp.net")},
                   {"from", JID("456", 0, 3, 7, "interop")},
                   {"participant", JID("789", 0, 1, 0, "msgr")}},
         .Content = Nodes{Node{.Tag = "enc", .Attrs = {{"v", std::string("2")}}, .Content = Bytes(300, 9)},
                          Node{.Tag = "body", .Attrs = {}, .Content = std::string("hello")}}};
  Bytes body = Body(n);
  for (size_t len = 0; len < body.size(); ++len) {
    auto r = Unmarshal(ByteView(body).subspan(0, len));
    ASSERT_FALSE(r) << len;
    EXPECT_TRUE(Is(r.error(), kErrEndOfData)) << len << ": " << r.error().Message();
  }
  EXPECT_TRUE(Unmarshal(body));
}

TEST(CodecTest, HugeDeclaredSizesDoNotAllocate) {
  // A 32-bit binary length and a 16-bit list size far beyond the data.
  EXPECT_TRUE(Is(Unmarshal(Bytes{248, 2, 19, 254, 0x7F, 0xFF, 0xFF, 0xFF}).error(), kErrEndOfData));
  EXPECT_TRUE(Is(Unmarshal(Bytes{248, 2, 19, 249, 0xFF, 0xFF}).error(), kErrEndOfData));
}

struct DecodeErrorCase {
  std::string name;
  Bytes body;
  std::string message;
};

class DecodeErrorTest : public ::testing::TestWithParam<DecodeErrorCase> {};

TEST_P(DecodeErrorTest, Fails) {
  auto r = Unmarshal(GetParam().body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeErrorTest,
    ::testing::Values(DecodeErrorCase{"unknown_list_tag", {19}, "readListSize with unknown tag 19 at position 1"},
                      DecodeErrorCase{"size_zero", {0}, "invalid node"},
                      DecodeErrorCase{"empty_tag", {248, 1, 255, 0}, "invalid node"},
                      DecodeErrorCase{"jid_tag", {248, 1, 250, 0, 3}, "invalid node"},
                      DecodeErrorCase{"non_string_key",
                                      {248, 3, 19, 250, 0, 3, 19},
                                      "non-string key at position 3 (types.JID): s.whatsapp.net"},
                      DecodeErrorCase{"bad_nibble", {248, 2, 19, 255, 1, 0xC0}, "unpackNibble with value 12"},
                      DecodeErrorCase{"msgr_server",
                                      {248, 2, 19, 246, 19, 0, 1, 3},
                                      "invalid JID type: expected \"msgr\", got \"s.whatsapp.net\""},
                      DecodeErrorCase{"interop_server",
                                      {248, 2, 19, 245, 19, 0, 1, 0, 2, 204},
                                      "invalid JID type: expected \"interop\", got \"msgr\""},
                      DecodeErrorCase{"pair_without_server",
                                      {248, 2, 19, 250, 19, 0},
                                      "invalid JID type: server is <nil>, not text"}),
    [](const auto& info) { return info.param.name; });

TEST(CodecTest, PackedPaddingNibble) {
  // A 15 nibble that is not the dropped last one reads as a NUL character.
  auto r = Unmarshal(Bytes{248, 2, 19, 255, 1, 0xF1});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, Value(std::string("\0"
                                          "1",
                                          2)));
}

TEST(CodecTest, UnsupportedLengthsAreRefused) {
  Nodes many(65536, Node{.Tag = "a", .Attrs = {}, .Content = {}});
  auto r = Marshal(Node{.Tag = "list", .Attrs = {}, .Content = many});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "list is too large: 65536");
}

struct TokenCase {
  int dictionary;  // -1 for the single-byte dictionary
  int index;
  std::string text;
};

// First and last entry of every row of each dictionary.
const TokenCase kTokenRows[] = {
    {-1, 1, "xmlstreamstart"},
    {-1, 15, "devices"},
    {-1, 16, "device_hash"},
    {-1, 31, "presence"},
    {-1, 32, "config_value"},
    {-1, 47, "business_hours_config"},
    {-1, 48, "unavailable"},
    {-1, 63, "item"},
    {-1, 64, "fallback_ip6"},
    {-1, 79, "prop"},
    {-1, 80, "key-index"},
    {-1, 95, "hash"},
    {-1, 96, "commerce_experience"},
    {-1, 111, "open_time"},
    {-1, 112, "code"},
    {-1, 127, "cart_enabled"},
    {-1, 128, "appdata"},
    {-1, 143, "index"},
    {-1, 144, "tctoken"},
    {-1, 159, "sidelist"},
    {-1, 160, "background"},
    {-1, 175, "remove"},
    {-1, 176, "00"},
    {-1, 191, "md-msg-hist"},
    {-1, 192, "device_orientation"},
    {-1, 207, "12"},
    {-1, 208, "state"},
    {-1, 223, "appointment_only"},
    {-1, 224, "address"},
    {-1, 235, "screen_height"},
    {0, 0, "read-self"},
    {0, 15, "false"},
    {0, 16, "ig_professional"},
    {0, 31, "latitude"},
    {0, 32, "w:gp2"},
    {0, 47, "peer_abtest_bucket"},
    {0, 48, "America/Sao_Paulo"},
    {0, 63, "110"},
    {0, 64, "106"},
    {0, 79, "wed"},
    {0, 80, "peer_device_presence"},
    {0, 95, "phash"},
    {0, 96, "all"},
    {0, 111, "voip_payload_type"},
    {0, 112, "service_areas"},
    {0, 127, "subject"},
    {0, 128, "privatestats"},
    {0, 143, "fb"},
    {0, 144, "011"},
    {0, 159, "600"},
    {0, 160, "p_v_id"},
    {0, 175, "Asia/Jakarta"},
    {0, 176, "vp8/h.264"},
    {0, 191, "web"},
    {0, 192, "groups"},
    {0, 207, "mms_vcache_aggregation_enabled"},
    {0, 208, "iphone"},
    {0, 223, "8"},
    {0, 224, "mms4_media_retry_notification_encryption_enabled"},
    {0, 239, "abt"},
    {0, 240, "share_ext_min_preliminary_image_quality"},
    {0, 255, "mute_v2"},
    {1, 0, "reject"},
    {1, 15, "kestrel-placeholder:otp-code-page-address"},
    {1, 16, "status_image_max_edge"},
    {1, 31, "high"},
    {1, 32, "America/Mexico_City"},
    {1, 47, "1088"},
    {1, 48, "025"},
    {1, 63, "group_call_max_participants"},
    {1, 64, "pkey"},
    {1, 79, "mute-state"},
    {1, 80, "ref"},
    {1, 95, "Asia/Karachi"},
    {1, 96, "02a"},
    {1, 111, "multi_scan_pjpeg_encoding_enabled"},
    {1, 112, "ctwa_context_forward_enabled"},
    {1, 127, "image_quality"},
    {1, 128, "1170"},
    {1, 143, "gif_provider"},
    {1, 144, "project_name"},
    {1, 159, "25"},
    {1, 160, "5000"},
    {1, 175, "fbid:devices"},
    {1, 176, "height"},
    {1, 191, "val"},
    {1, 192, "1000"},
    {1, 207, "037"},
    {1, 208, "034"},
    {1, 223, "bloks_session_state"},
    {1, 224, "America/Lima"},
    {1, 239, "lg"},
    {1, 240, "lc"},
    {1, 255, "u_aud_limit_sil_restarts_test1"},
    {2, 0, "64"},
    {2, 15, "35"},
    {2, 16, "hfm_string_changes"},
    {2, 31, "041"},
    {2, 32, "alt_jpeg_quality"},
    {2, 47, "Asia/Calcutta"},
    {2, 48, "250"},
    {2, 63, "w"},
    {2, 64, "048"},
    {2, 79, "campaign"},
    {2, 80, "ptt_pausable_enabled"},
    {2, 95, "34"},
    {2, 96, "America/Santiago"},
    {2, 111, "630"},
    {2, 112, "1920"},
    {2, 127, "1528"},
    {2, 128, "39"},
    {2, 143, "1755"},
    {2, 144, "052"},
    {2, 159, "1252"},
    {2, 160, "2525"},
    {2, 175, "1415"},
    {2, 176, "1440"},
    {2, 191, "59"},
    {2, 192, "Asia/Riyadh"},
    {2, 207, "1682"},
    {2, 208, "503"},
    {2, 223, "05a"},
    {2, 224, "1681"},
    {2, 239, "rate-overlimit"},
    {2, 240, "retail"},
    {2, 255, "1537"},
    {3, 0, "1724"},
    {3, 15, "65"},
    {3, 16, "877"},
    {3, 31, "794"},
    {3, 32, "1536"},
    {3, 47, "957"},
    {3, 48, "google"},
    {3, 63, "1454"},
    {3, 64, "1839"},
    {3, 79, "1106"},
    {3, 80, "1310"},
    {3, 95, "05f"},
    {3, 96, "178"},
    {3, 111, "903"},
    {3, 112, "1069"},
    {3, 127, "791"},
    {3, 128, "51"},
    {3, 143, "233"},
    {3, 144, "590"},
    {3, 159, "2462"},
    {3, 160, "NON_TRANSACTIONAL"},
    {3, 175, "370"},
    {3, 176, "691"},
    {3, 191, "069"},
    {3, 192, "701"},
    {3, 207, "final"},
    {3, 208, "1173"},
    {3, 223, "1427"},
    {3, 224, "1502"},
    {3, 239, "1474"},
    {3, 240, "1632"},
    {3, 255, "1961"},
};

TEST(TokenTest, RowBoundaries) {
  for (const auto& c : kTokenRows) {
    SCOPED_TRACE(std::to_string(c.dictionary) + "/" + std::to_string(c.index) + " " + c.text);
    Bytes token;
    if (c.dictionary < 0) {
      EXPECT_EQ(GetSingleToken(static_cast<uint8_t>(c.index)), c.text);
      EXPECT_EQ(IndexOfSingleToken(c.text), static_cast<uint8_t>(c.index));
      token = {static_cast<uint8_t>(c.index)};
    } else {
      auto text = GetDoubleToken(c.dictionary, c.index);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, c.text);
      auto idx = IndexOfDoubleToken(c.text);
      ASSERT_TRUE(idx);
      EXPECT_EQ(idx->first, c.dictionary);
      EXPECT_EQ(idx->second, c.index);
      token = {static_cast<uint8_t>(236 + c.dictionary), static_cast<uint8_t>(c.index)};
    }
    // Both directions on the wire.
    Node n{.Tag = "message", .Attrs = {}, .Content = c.text};
    EXPECT_EQ(Body(n), Cat({{248, 2, 19}, token}));
    auto back = Unmarshal(Cat({{248, 2, 19}, token}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Content, Value(c.text));
  }
}

// A digest of every entry of all five dictionaries, in order, taken from the
// reference token lists. Any edit to a single token changes it; the row table
// above then narrows down where.
TEST(TokenTest, WholeDictionaryDigest) {
  uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  auto add = [&h](std::string_view token) {
    for (char c : token) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ULL;
    h = (h ^ '\n') * 0x100000001b3ULL;
  };
  for (int i = 0; i < static_cast<int>(kSingleByteTokenCount); ++i) add(*GetSingleToken(static_cast<uint8_t>(i)));
  for (int d = 0; d < static_cast<int>(kDoubleByteDictionaryCount); ++d) {
    for (int i = 0; i < static_cast<int>(kDoubleByteTokenCount); ++i) add(*GetDoubleToken(d, i));
  }
  EXPECT_EQ(h, 0x25d8e6df2bebc432ULL);
}

// Every non-empty token is found by the reverse lookup at its own position,
// so no token shadows another.
TEST(TokenTest, ReverseLookupsAreExact) {
  for (int i = 1; i < static_cast<int>(kSingleByteTokenCount); ++i) {
    auto text = *GetSingleToken(static_cast<uint8_t>(i));
    EXPECT_EQ(IndexOfSingleToken(text), static_cast<uint8_t>(i)) << text;
    EXPECT_EQ(IndexOfDoubleToken(text), std::nullopt) << text;
  }
  for (int d = 0; d < static_cast<int>(kDoubleByteDictionaryCount); ++d) {
    for (int i = 0; i < static_cast<int>(kDoubleByteTokenCount); ++i) {
      auto text = *GetDoubleToken(d, i);
      auto idx = IndexOfDoubleToken(text);
      ASSERT_TRUE(idx) << text;
      EXPECT_EQ(idx->first, d) << text;
      EXPECT_EQ(idx->second, i) << text;
      EXPECT_EQ(IndexOfSingleToken(text), std::nullopt) << text;
    }
  }
}

TEST(TokenTest, Bounds) {
  EXPECT_EQ(GetSingleToken(0), "");
  EXPECT_EQ(IndexOfSingleToken(""), std::nullopt);
  EXPECT_EQ(GetSingleToken(236), std::nullopt);
  EXPECT_EQ(GetDoubleToken(4, 0).error().Message(), "index out of double byte token bounds 4-0");
  EXPECT_EQ(GetDoubleToken(0, 256).error().Message(), "index out of double byte token index 256 bounds 256");
  EXPECT_EQ(GetSingleToken(134), "mmg-fallback.whatsapp.net");
  EXPECT_EQ(GetSingleToken(139), "mmg.whatsapp.net");
  EXPECT_EQ(*GetDoubleToken(0, 200), "kestrel-placeholder:otp-copy-page-address");
  EXPECT_EQ(*GetDoubleToken(2, 62), "kestrel-placeholder:cloud-api-key");
}

}  // namespace
}  // namespace kestrel::binary
