#include "proto/proto_json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "waCompanionReg/WACompanionReg.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::proto {
namespace {

using WAWebProtobufsE2E::Message;

TEST(ProtoJsonTest, ConversationOnly) {
  Message m;
  m.set_conversation("hi");
  EXPECT_EQ(MessageToJson(m), R"({"conversation":"hi"})");
  EXPECT_EQ(MessageToJson(Message()), "{}");
}

// Bytes, enums, 64-bit numbers beyond double precision, nested and repeated records.
Message RichMessage() {
  Message m;
  auto* image = m.mutable_imagemessage();
  image->set_url("https://example.org/i");
  image->set_filesha256(std::string("\x00\x01\x02\xff", 4));
  image->set_filelength(9007199254740993ULL);  // 2^53 + 1
  image->set_mediakeytimestamp(1700000000);
  image->add_scanlengths(1);
  image->add_scanlengths(4294967295u);
  image->mutable_contextinfo()->set_stanzaid("S");
  image->mutable_contextinfo()->add_mentionedjid("1@s.whatsapp.net");
  image->mutable_contextinfo()->add_mentionedjid("2@s.whatsapp.net");
  image->mutable_contextinfo()->mutable_quotedmessage()->set_conversation("q");
  auto* location = m.mutable_locationmessage();
  location->set_degreeslatitude(52.52);
  location->set_degreeslongitude(-13.405);
  location->set_speedinmps(1.5f);
  location->set_islive(false);
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  pm->mutable_key()->set_fromme(true);
  pm->set_timestampms(std::numeric_limits<int64_t>::min());
  auto* poll = m.mutable_pollcreationmessage();
  poll->add_options()->set_optionname("a");
  poll->add_options()->set_optionname("b");
  m.mutable_messagecontextinfo()->set_messagesecret("");
  return m;
}

constexpr const char* kRichJson =
    R"({"imageMessage":{"URL":"https://example.org/i","fileSHA256":"AAEC/w==","fileLength":9007199254740993,)"
    R"("mediaKeyTimestamp":1700000000,"contextInfo":{"stanzaID":"S","quotedMessage":{"conversation":"q"},)"
    R"("mentionedJID":["1@s.whatsapp.net","2@s.whatsapp.net"]},"scanLengths":[1,4294967295]},)"
    R"("locationMessage":{"degreesLatitude":52.52,"degreesLongitude":-13.405,"isLive":false,"speedInMps":1.5},)"
    R"("protocolMessage":{"key":{"fromMe":true},"type":14,"timestampMS":-9223372036854775808},)"
    R"("messageContextInfo":{"messageSecret":""},)"
    R"("pollCreationMessage":{"options":[{"optionName":"a"},{"optionName":"b"}]}})";

TEST(ProtoJsonTest, GoldenRichMessage) { EXPECT_EQ(MessageToJson(RichMessage()), kRichJson); }

TEST(ProtoJsonTest, RoundTripKeepsEveryValueAndPresence) {
  const Message original = RichMessage();
  Message back;
  ASSERT_TRUE(MessageFromJson(MessageToJson(original), &back));
  EXPECT_EQ(back.SerializeAsString(), original.SerializeAsString());
  EXPECT_EQ(back.imagemessage().filelength(), 9007199254740993ULL);
  EXPECT_TRUE(back.messagecontextinfo().has_messagesecret());
  EXPECT_TRUE(back.locationmessage().has_islive());
  EXPECT_FALSE(back.has_conversation());
}

TEST(ProtoJsonTest, ParsesSixtyFourBitNumbersWrittenAsStrings) {
  Message m;
  ASSERT_TRUE(MessageFromJson(
      R"({"imageMessage":{"fileLength":"18446744073709551615","mediaKeyTimestamp":"1700000000"}})", &m));
  EXPECT_EQ(m.imagemessage().filelength(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(m.imagemessage().mediakeytimestamp(), 1700000000);
  ASSERT_TRUE(MessageFromJson(R"({"imageMessage":{"fileLength":18446744073709551615}})", &m));
  EXPECT_EQ(m.imagemessage().filelength(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(MessageToJson(m), R"({"imageMessage":{"fileLength":18446744073709551615}})");
}

TEST(ProtoJsonTest, ParsesEnumNamesAndSkipsUnknownKeys) {
  Message m;
  ASSERT_TRUE(MessageFromJson(R"({"protocolMessage":{"type":"REVOKE"},"noSuchField":{"x":[1,2]}})", &m));
  EXPECT_TRUE(m.protocolmessage().has_type());
  EXPECT_EQ(m.protocolmessage().type(), WAWebProtobufsE2E::ProtocolMessage::REVOKE);
}

TEST(ProtoJsonTest, EmptyNestedRecordStaysPresent) {
  Message m;
  m.mutable_imagemessage();
  EXPECT_EQ(MessageToJson(m), R"({"imageMessage":{}})");
  Message back;
  ASSERT_TRUE(MessageFromJson(MessageToJson(m), &back));
  EXPECT_TRUE(back.has_imagemessage());
}

TEST(ProtoJsonTest, OpaqueRecordsAreBase64) {
  Message m;
  m.set_call(std::string("\x0a\x01\x41", 3));
  EXPECT_EQ(MessageToJson(m), R"({"call":"CgFB"})");
}

struct TextCase {
  std::string text;
  std::string json;  // the JSON string written for text
};

class ProtoJsonTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(ProtoJsonTextTest, EscapesAndReadsBack) {
  Message m;
  m.set_conversation(GetParam().text);
  const std::string json = MessageToJson(m);
  EXPECT_EQ(json, R"({"conversation":)" + GetParam().json + "}");
  Message back;
  ASSERT_TRUE(MessageFromJson(json, &back)) << json;
  // What reads back is the text as written: the same bytes, with U+FFFD for bad UTF-8.
  EXPECT_EQ(MessageToJson(back), json);
}

INSTANTIATE_TEST_SUITE_P(Texts, ProtoJsonTextTest,
                         testing::Values(TextCase{"a\"b\\c", R"("a\"b\\c")"}, TextCase{"l1\nl2\t\r", R"("l1\nl2\t\r")"},
                                         TextCase{std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
                                         TextCase{"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
                                         TextCase{"bad\xff", "\"bad\xef\xbf\xbd\""},
                                         TextCase{"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong "/"
                                         TextCase{"\xed\xa0\x80",
                                                  "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
                                         TextCase{"cut\xe2\x82", "\"cut\xef\xbf\xbd\xef\xbf\xbd\""},
                                         TextCase{std::string("nul\0x", 5), R"("nul\u0000x")"}));

TEST(ProtoJsonTest, ValidUtf8IsKeptByteForByte) {
  Message m;
  m.set_conversation("caf\xc3\xa9 \xf0\x9f\x98\x80");
  Message back;
  ASSERT_TRUE(MessageFromJson(MessageToJson(m), &back));
  EXPECT_EQ(back.conversation(), m.conversation());
}

TEST(ProtoJsonTest, NonFiniteFloatingPointRoundTrips) {
  Message m;
  m.mutable_locationmessage()->set_degreeslatitude(std::numeric_limits<double>::quiet_NaN());
  m.mutable_locationmessage()->set_degreeslongitude(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(MessageToJson(m), R"({"locationMessage":{"degreesLatitude":"NaN","degreesLongitude":"-Infinity"}})");
  Message back;
  ASSERT_TRUE(MessageFromJson(MessageToJson(m), &back));
  EXPECT_TRUE(std::isnan(back.locationmessage().degreeslatitude()));
  EXPECT_EQ(back.locationmessage().degreeslongitude(), -std::numeric_limits<double>::infinity());
}

TEST(ProtoJsonTest, MalformedJsonFailsAndClearsTheRecord) {
  for (const char* bad : {"", "{", R"({"conversation":)", "[]", R"({"conversation":5})",
                          R"({"imageMessage":{"fileLength":-1}})", R"({"imageMessage":{"fileSHA256":"@@"}})"}) {
    Message m;
    m.set_conversation("keep");
    const Status status = MessageFromJson(bad, &m);
    ASSERT_FALSE(status) << bad;
    EXPECT_NE(status.error().Message().find("failed to decode WAWebProtobufsE2E.Message from JSON: "),
              std::string::npos)
        << status.error().Message();
    EXPECT_FALSE(m.has_conversation()) << bad;
  }
  EXPECT_FALSE(MessageFromJson("{}", nullptr));
}

TEST(ProtoJsonTest, DeeplyNestedInputIsRefused) {
  std::string json;
  for (int i = 0; i < 5000; ++i) json += R"({"extendedTextMessage":{"contextInfo":{"quotedMessage":)";
  Message m;
  EXPECT_FALSE(MessageFromJson(json, &m));
}

TEST(ProtoJsonTest, WorksForOtherSchemas) {
  WACompanionReg::DeviceProps props;
  props.set_os("kestrel");
  props.mutable_historysyncconfig()->set_storagequotamb(10240);
  props.set_platformtype(WACompanionReg::DeviceProps::UNKNOWN);
  EXPECT_EQ(MessageToJson(props), R"({"os":"kestrel","platformType":0,"historySyncConfig":{"storageQuotaMb":10240}})");
  WACompanionReg::DeviceProps back;
  ASSERT_TRUE(MessageFromJson(MessageToJson(props), &back));
  EXPECT_EQ(back.SerializeAsString(), props.SerializeAsString());
}

}  // namespace
}  // namespace kestrel::proto
