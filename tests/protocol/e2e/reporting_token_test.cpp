// The field selection of reporting tokens and the digest over it.
#include "protocol/e2e/reporting_token.h"

#include <gtest/gtest.h>

#include "tests/service/users/sim_secrets.h"

namespace kestrel::e2e {
namespace {

// Protocol-buffer encoding helpers for hand-made inputs.
void PutVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}
Bytes Varint(uint64_t field, uint64_t v) {
  Bytes out;
  PutVarint(out, field << 3);
  PutVarint(out, v);
  return out;
}
Bytes Len(uint64_t field, const Bytes& body) {
  Bytes out;
  PutVarint(out, field << 3 | 2);
  PutVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes Str(uint64_t field, std::string_view s) { return Len(field, Bytes(s.begin(), s.end())); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ReportingToken, FieldSelection) {
  const Bytes context_in = Cat({Str(1, "stanza"), Str(21, "a"), Varint(22, 1)});
  const Bytes context_out = Cat({Str(21, "a"), Varint(22, 1)});
  struct Case {
    std::string name;
    Bytes in;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"whole field kept", Str(1, "hi"), Str(1, "hi")},
      {"unlisted fields dropped", Cat({Str(2, "x"), Str(1, "hi")}), Str(1, "hi")},
      {"sorted by field number", Cat({Len(6, Str(1, "t")), Str(1, "hi")}), Cat({Str(1, "hi"), Len(6, Str(1, "t"))})},
      {"nested lists reduce", Len(6, Cat({Str(2, "matched"), Str(1, "t"), Len(17, context_in)})),
       Len(6, Cat({Str(1, "t"), Len(17, context_out)}))},
      {"empty reduction dropped", Len(6, Str(2, "matched")), {}},
      {"message-marked field without its list", Len(37, Len(1, Str(1, "inner"))), {}},
      {"group wire type ends the walk", Cat({Str(1, "hi"), Bytes{0x1b}}), {}},
      {"truncated length", Bytes{0x0a, 0x05, 'h'}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReduceReportingContent(c.in, ReportingFields()), c.want) << c.name;
  }
}

TEST(ReportingToken, DigestMatchesTheIndependentComputation) {
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation("hello");
  msg.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));
  const std::string plain = msg.SerializeAsString();
  const types::JID chat = *types::ParseJID("15550001111@s.whatsapp.net");
  const types::JID sender = *types::ParseJID("15551230000:7@s.whatsapp.net");
  auto node = getMessageReportingToken(ToBytes(plain), msg, "MSGID", chat, sender);
  ASSERT_TRUE(node) << node.error().Message();
  const auto& token = node->GetChildByTag("reporting_token");
  EXPECT_EQ(binary::ValueText(token.Attrs.at("v")), "2");
  const Bytes want = sim::ExpectedReportingToken(Bytes(32, 's'), "MSGID", "15551230000@s.whatsapp.net", chat.String(),
                                                 Str(1, "hello"));
  EXPECT_EQ(std::get<Bytes>(token.Content), want);

  msg.clear_messagecontextinfo();
  EXPECT_FALSE(getMessageReportingToken(ToBytes(plain), msg, "MSGID", chat, sender));
}

}  // namespace
}  // namespace kestrel::e2e
