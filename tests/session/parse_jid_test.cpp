#include "session/parse_jid.h"

#include <gtest/gtest.h>

namespace kestrel::session {
namespace {

struct Case {
  const char* text;
  const char* want;  // text form of the address, or null when it fails
  const char* error = nullptr;
};

TEST(ParseJIDTest, Table) {
  const Case cases[] = {
      {"4915112345678", "4915112345678@s.whatsapp.net"},
      {"+4915112345678", "4915112345678@s.whatsapp.net"},
      {"4915112345678@s.whatsapp.net", "4915112345678@s.whatsapp.net"},
      {"+4915112345678@s.whatsapp.net", "4915112345678@s.whatsapp.net"},
      {"4915112345678:12@s.whatsapp.net", "4915112345678:12@s.whatsapp.net"},
      {"120363025246125486@g.us", "120363025246125486@g.us"},
      {"123456789012345@lid", "123456789012345@lid"},
      {"@s.whatsapp.net", nullptr, "invalid JID @s.whatsapp.net: no user specified"},
      {"+@g.us", nullptr, "invalid JID @g.us: no user specified"},
      {"1.2.3@s.whatsapp.net", nullptr, "invalid JID 1.2.3@s.whatsapp.net: unexpected number of dots in JID"},
      {"", nullptr, "invalid JID : no user specified"},
      {"+", nullptr, "invalid JID : no user specified"},
  };
  for (const auto& c : cases) {
    auto jid = parseJID(c.text);
    if (c.want != nullptr) {
      ASSERT_TRUE(jid) << c.text << ": " << jid.error().Message();
      EXPECT_EQ(jid->String(), c.want) << c.text;
    } else {
      ASSERT_FALSE(jid) << c.text << " gave " << jid->String();
      EXPECT_EQ(jid.error().Message(), c.error) << c.text;
    }
  }
}

TEST(ParseJIDTest, PlusSignAddressesTheSameUser) {
  EXPECT_EQ(*parseJID("+31612345678"), *parseJID("31612345678"));
  EXPECT_EQ(parseJID("31612345678")->Server, "s.whatsapp.net");
}

TEST(ParseJIDTest, KeepsTheCause) {
  auto jid = parseJID("1.2.3@s.whatsapp.net");
  ASSERT_FALSE(jid);
  ASSERT_NE(jid.error().Cause(), nullptr);
}

}  // namespace
}  // namespace kestrel::session
