/*
 * Checks how addresses are parsed, printed, compared and mapped to Signal names, using fixed texts
 * and no network or store. Table rows go through both ParseJIDInto, which fills a caller's JID,
 * and ParseJID, which returns a result, and the two must agree on success. Further tests build
 * JIDs directly, with arguments in the order user, agent, device, integrator, server. They pin
 * down the agent implied by a server, bot detection, the well-known constants, and the conversions
 * used for text and stored values.
 */
#include "protocol/core/types/jid.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

namespace kestrel::types {
namespace {

// One row of the parse table. For a failing row, user and server describe what ParseJIDInto had
// already written when it gave up, while raw_agent, device, printed and signal_user are not
// compared.
struct ParseCase {
  std::string text;
  std::string user;
  uint8_t raw_agent;
  uint16_t device;
  std::string server;
  std::string printed;       // String() after parsing
  std::string signal_user;   // SignalAddressUser()
  std::string error_prefix;  // empty when parsing succeeds
};

class JIDParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JIDParseTest, ParsesAndPrints) {
  const auto& c = GetParam();
  // Kept apart from the ParseJID result because it still holds the fields read before an error,
  // which the failing rows check.
  JID partial;
  auto st = ParseJIDInto(c.text, partial);
  auto parsed = ParseJID(c.text);
  if (!c.error_prefix.empty()) {
    ASSERT_FALSE(st);
    ASSERT_FALSE(parsed);
    // rfind with start position 0 can match at the front alone, so this is a starts-with test. The
    // rest of the text may vary between rows.
    EXPECT_EQ(parsed.error().Message().rfind(c.error_prefix, 0), 0u) << parsed.error().Message();
    EXPECT_EQ(partial.User, c.user);
    EXPECT_EQ(partial.Server, c.server);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->User, c.user);
  EXPECT_EQ(parsed->RawAgent, c.raw_agent);
  EXPECT_EQ(parsed->Device, c.device);
  EXPECT_EQ(parsed->Integrator, 0);
  EXPECT_EQ(parsed->Server, c.server);
  EXPECT_EQ(parsed->String(), c.printed);
  EXPECT_EQ(parsed->SignalAddressUser(), c.signal_user);
  EXPECT_EQ(*parsed, partial);
}

// Numbers wrap to their field width: agent 300 becomes 300 - 256 = 44, and device 70000 becomes
// 70000 - 65536 = 4464. A nonzero agent forces the device to be printed, so "123.1@lid" comes back
// as "123.1:0@lid". In "a@b@c" everything after the second @ is dropped. Dots are split off before
// colons: "1:2:3" fails with the whole user text kept, but "1.2:3:4" fails with the user already
// cut to "1". An empty device, as in "123.1:@lid", is an error and not zero.
INSTANTIATE_TEST_SUITE_P(
    Table, JIDParseTest,
    ::testing::Values(
        ParseCase{"s.whatsapp.net", "", 0, 0, "s.whatsapp.net", "s.whatsapp.net", "", ""},
        ParseCase{"1234567890@s.whatsapp.net", "1234567890", 0, 0, "s.whatsapp.net", "1234567890@s.whatsapp.net",
                  "1234567890", ""},
        ParseCase{"0@s.whatsapp.net", "0", 0, 0, "s.whatsapp.net", "0@s.whatsapp.net", "0", ""},
        ParseCase{"1234567890:4@s.whatsapp.net", "1234567890", 0, 4, "s.whatsapp.net", "1234567890:4@s.whatsapp.net",
                  "1234567890", ""},
        ParseCase{"123.1:4@lid", "123", 1, 4, "lid", "123.1:4@lid", "123_1", ""},
        ParseCase{"123.1@lid", "123", 1, 0, "lid", "123.1:0@lid", "123_1", ""},
        ParseCase{"123456@lid", "123456", 0, 0, "lid", "123456@lid", "123456_1", ""},
        ParseCase{"123@lid", "123", 0, 0, "lid", "123@lid", "123_1", ""},
        ParseCase{"123@s.whatsapp.net", "123", 0, 0, "s.whatsapp.net", "123@s.whatsapp.net", "123", ""},
        ParseCase{"123:4@s.whatsapp.net", "123", 0, 4, "s.whatsapp.net", "123:4@s.whatsapp.net", "123", ""},
        ParseCase{"123@hosted.lid", "123", 0, 0, "hosted.lid", "123@hosted.lid", "123_129", ""},
        ParseCase{"123:3@hosted", "123", 0, 3, "hosted", "123:3@hosted", "123_128", ""},
        ParseCase{"123.7:2@interop", "123", 7, 2, "interop", "123.7:2@interop", "123_7", ""},
        ParseCase{"120363025246125486@g.us", "120363025246125486", 0, 0, "g.us", "120363025246125486@g.us",
                  "120363025246125486", ""},
        ParseCase{"status@broadcast", "status", 0, 0, "broadcast", "status@broadcast", "status", ""},
        ParseCase{"a@b@c", "a", 0, 0, "b", "a@b", "a", ""},
        ParseCase{"123.300:70000@s.whatsapp.net", "123", 44, 4464, "s.whatsapp.net", "123.44:4464@s.whatsapp.net",
                  "123", ""},
        ParseCase{"1.2.3@s.whatsapp.net", "1.2.3", 0, 0, "s.whatsapp.net", "", "", "unexpected number of dots in JID"},
        ParseCase{"1:2:3@s.whatsapp.net", "1:2:3", 0, 0, "s.whatsapp.net", "", "",
                  "unexpected number of colons in JID"},
        ParseCase{"1.2:3:4@lid", "1", 0, 0, "lid", "", "", "unexpected number of colons in JID"},
        ParseCase{"123:x@s.whatsapp.net", "123", 0, 0, "s.whatsapp.net", "", "", "failed to parse device from JID: "},
        ParseCase{"123.x@s.whatsapp.net", "123", 0, 0, "s.whatsapp.net", "", "", "failed to parse device from JID: "},
        ParseCase{"123.1:@lid", "123", 1, 0, "lid", "", "", "failed to parse device from JID: "}));

// The table compares prefixes; this pins the complete text, including the quoted input that could
// not be read as a number.
TEST(JIDTest, DeviceParseErrorKeepsNumberParserText) {
  auto r = ParseJID("123:x@s.whatsapp.net");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to parse device from JID: strconv.Atoi: parsing \"x\": invalid syntax");
}

// String() leaves the integrator out, so two addresses can print alike and still be different
// keys. ToNonAD keeps it.
TEST(JIDTest, IntegratorIsHiddenButCompared) {
  JID a("123", 0, 0, 5, "s.whatsapp.net");
  JID b("123", "s.whatsapp.net");
  EXPECT_EQ(a.String(), "123@s.whatsapp.net");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.ToNonAD().Integrator, 5);
  // Both entries survive because set membership is decided by equality, whatever the hashes are.
  std::unordered_set<JID> set{a, b};
  EXPECT_EQ(set.size(), 2u);
}

// ADString writes agent and device even when both are zero, unlike String(). ToNonAD clears both:
// agent 5 and device 3 are gone from the result.
TEST(JIDTest, ADStringAndToNonAD) {
  JID j("123", 0, 3, 0, "s.whatsapp.net");
  EXPECT_EQ(j.ADString(), "123.0:3@s.whatsapp.net");
  EXPECT_EQ(JID("123", "lid").ADString(), "123.0:0@lid");
  JID ad("123", 5, 3, 0, "s.whatsapp.net");
  EXPECT_EQ(ad.ToNonAD(), JID("123", "s.whatsapp.net"));
}

// The text is the Signal user name, a colon and the device. The name gets "_agent" when the actual
// agent is nonzero, so lid gives "123_1" and s.whatsapp.net gives plain "123".
TEST(JIDTest, SignalAddressText) {
  EXPECT_EQ(JID("123", 0, 7, 0, "lid").SignalAddress().String(), "123_1:7");
  EXPECT_EQ(JID("123", "s.whatsapp.net").SignalAddress().String(), "123:0");
  EXPECT_EQ(JID("123", 0, 2, 0, "hosted.lid").SignalAddress().String(), "123_129:2");
  EXPECT_EQ(Sprintf("%v", JID("123", 7, 2, 0, "interop").SignalAddress()), "123_7:2");
}

// Four servers fix the agent and ignore the stored 9. For g.us and msgr the stored value passes
// through.
TEST(JIDTest, ActualAgentTable) {
  EXPECT_EQ(JID("1", 9, 0, 0, "s.whatsapp.net").ActualAgent(), 0);
  EXPECT_EQ(JID("1", 9, 0, 0, "lid").ActualAgent(), 1);
  EXPECT_EQ(JID("1", 9, 0, 0, "hosted").ActualAgent(), 128);
  EXPECT_EQ(JID("1", 9, 0, 0, "hosted.lid").ActualAgent(), 129);
  EXPECT_EQ(JID("1", 9, 0, 0, "g.us").ActualAgent(), 9);
  EXPECT_EQ(JID("1", 9, 0, 0, "msgr").ActualAgent(), 9);
}

// On s.whatsapp.net the number must match in full and the device must be 0: one extra digit, or an
// ending of 0641 where 0064 is accepted, is refused. On the bot server neither the user text nor
// the device matters.
TEST(JIDTest, IsBot) {
  EXPECT_TRUE(JID("13135550002", "s.whatsapp.net").IsBot());
  EXPECT_TRUE(JID("13165550064", "s.whatsapp.net").IsBot());
  EXPECT_FALSE(JID("13135550002", 0, 1, 0, "s.whatsapp.net").IsBot());
  EXPECT_FALSE(JID("131355500021", "s.whatsapp.net").IsBot());
  EXPECT_FALSE(JID("13165550641", "s.whatsapp.net").IsBot());
  EXPECT_FALSE(JID("13135550002", "lid").IsBot());
  EXPECT_TRUE(JID("anything", 0, 3, 0, "bot").IsBot());
  EXPECT_TRUE(kMetaAIJID.IsBot());
}

// Keeps the map and the number check in step: a phone number added to the map must also pass
// IsBotPhoneNumber. Lookups need the bot server as well as a known user, otherwise they give
// nullopt.
TEST(JIDTest, BotMap) {
  for (const auto& [bot, pn] : BotJIDMapEntries()) {
    EXPECT_TRUE(IsBotPhoneNumber(pn)) << pn;
  }
  EXPECT_EQ(BotJIDToPN(JID("867051314767696", "bot")), JID("13135550002", "s.whatsapp.net"));
  EXPECT_EQ(BotJIDToPN(JID("1061492271844689", "bot")), JID("13135550005", "s.whatsapp.net"));
  EXPECT_EQ(BotJIDToPN(JID("491811473512352", "bot")), JID("13165550064", "s.whatsapp.net"));
  EXPECT_EQ(BotJIDToPN(JID("867051314767696", "s.whatsapp.net")), std::nullopt);
  EXPECT_EQ(BotJIDToPN(JID("1", "bot")), std::nullopt);
}

// The status address shares the broadcast server but does not count as a list.
TEST(JIDTest, BroadcastList) {
  EXPECT_FALSE(kStatusBroadcastJID.IsBroadcastList());
  EXPECT_TRUE(JID("123", "broadcast").IsBroadcastList());
  EXPECT_FALSE(JID("123", "g.us").IsBroadcastList());
}

// An address with no user prints as the bare server, without an @.
TEST(JIDTest, WellKnownAddresses) {
  EXPECT_EQ(kServerJID.String(), "s.whatsapp.net");
  EXPECT_EQ(kGroupServerJID.String(), "g.us");
  EXPECT_EQ(kStatusBroadcastJID.String(), "status@broadcast");
  EXPECT_EQ(kPSAJID.String(), "0@s.whatsapp.net");
  EXPECT_EQ(kMetaAIJID.String(), "1807055946647697@bot");
  EXPECT_EQ(kNewMetaAIJID.String(), "2942131436135992@bot");
}

// Agents 0, 1, 128 and 129 select a server and are then stored as 0. Another agent, such as 5, is
// kept and the server falls back to s.whatsapp.net.
TEST(JIDTest, NewADJIDMapsAgentToServer) {
  EXPECT_EQ(NewADJID("1", 0, 2), JID("1", 0, 2, 0, "s.whatsapp.net"));
  EXPECT_EQ(NewADJID("1", 1, 2), JID("1", 0, 2, 0, "lid"));
  EXPECT_EQ(NewADJID("1", 128, 2), JID("1", 0, 2, 0, "hosted"));
  EXPECT_EQ(NewADJID("1", 129, 2), JID("1", 0, 2, 0, "hosted.lid"));
  EXPECT_EQ(NewADJID("1", 5, 2), JID("1", 5, 2, 0, "s.whatsapp.net"));
}

// A zero address prints as empty text, but Value() reports it as nullopt so that it stays distinct
// from a stored string.
TEST(JIDTest, ZeroJID) {
  JID zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_TRUE(zero.IsEmpty());
  EXPECT_EQ(zero.String(), "");
  EXPECT_EQ(zero.Value(), std::nullopt);
  EXPECT_EQ(JID("1", "lid").Value(), std::optional<std::string>("1@lid"));
}

// A failed UnmarshalText leaves the target as it was, in contrast to ParseJIDInto, which keeps the
// fields it had read.
TEST(JIDTest, TextMarshalling) {
  JID j("1", 0, 2, 0, "lid");
  EXPECT_EQ(ToString(j.MarshalText()), "1:2@lid");
  JID target("keep", "lid");
  EXPECT_FALSE(target.UnmarshalText(AsBytes("1:2:3@lid")));
  EXPECT_EQ(target, JID("keep", "lid"));
  ASSERT_TRUE(target.UnmarshalText(AsBytes("1:2@lid")));
  EXPECT_EQ(target, j);
}

// A null input succeeds and changes nothing. Strings and bytes are both parsed, other types are
// refused by name, and a text that fails to parse leaves the previous value, here 6@lid, in place.
TEST(JIDTest, Scan) {
  JID j("keep", "lid");
  ASSERT_TRUE(j.Scan(nullptr));
  EXPECT_EQ(j, JID("keep", "lid"));
  ASSERT_TRUE(j.Scan(std::string("5@s.whatsapp.net")));
  EXPECT_EQ(j, JID("5", "s.whatsapp.net"));
  ASSERT_TRUE(j.Scan(ToBytes("6@lid")));
  EXPECT_EQ(j, JID("6", "lid"));
  auto bad = j.Scan(int64_t{5});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported type int64 for scanning JID");
  EXPECT_FALSE(j.Scan(std::string("1.2.3@lid")));
  EXPECT_EQ(j, JID("6", "lid"));
}

// The %#v form lists all five fields, including the integrator that String() hides.
TEST(JIDTest, Formatting) {
  JID j("123", 1, 4, 0, "lid");
  EXPECT_EQ(Sprintf("%v", j), "123.1:4@lid");
  EXPECT_EQ(Sprintf("%s", j), "123.1:4@lid");
  EXPECT_EQ(Sprintf("%T", j), "types.JID");
  EXPECT_EQ(Sprintf("%#v", j), "types.JID{User:\"123\", RawAgent:1, Device:4, Integrator:0, Server:\"lid\"}");
}

// The device is compared before the server: device 1 on "z" sorts ahead of device 2 on "a".
TEST(JIDTest, OrderingIsFieldwise) {
  EXPECT_LT(JID("1", "a"), JID("2", "a"));
  EXPECT_LT(JID("1", 0, 1, 0, "z"), JID("1", 0, 2, 0, "a"));
}

}  // namespace
}  // namespace kestrel::types
