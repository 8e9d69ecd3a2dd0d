// The parsers of usync and device-list answers, including their bounds.
#include "protocol/social/usync.h"

#include <gtest/gtest.h>

namespace kestrel::social {
namespace {

binary::Node Device(std::string id, bool hosted = false) {
  binary::AttrMap a;
  a["id"] = std::move(id);
  if (hosted) a["is_hosted"] = std::string("true");
  return binary::Node{"device", std::move(a), {}};
}

binary::Node Devices(binary::Nodes list) {
  return binary::Node{"devices", {}, binary::Nodes{binary::Node{"device-list", {}, std::move(list)}}};
}

TEST(UsyncParse, DeviceLists) {
  const types::JID pn = *types::ParseJID("15550001111@s.whatsapp.net");
  const types::JID lid = *types::ParseJID("200000000000001@lid");
  struct Case {
    std::string name;
    types::JID user;
    binary::Nodes devices;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain and hosted",
       pn,
       {Device("0"), Device("12"), Device("99", true)},
       {"15550001111@s.whatsapp.net", "15550001111:12@s.whatsapp.net", "15550001111:99@hosted"}},
      {"hosted LID device",
       lid,
       {Device("0"), Device("7", true)},
       {"200000000000001@lid", "200000000000001:7@hosted.lid"}},
      {"invalid ids are skipped",
       pn,
       {Device("x"), Device("-1"), Device("70000"), Device("2")},
       {"15550001111:2@s.whatsapp.net"}},
  };
  for (const auto& c : cases) {
    auto got = ParseDeviceList(c.user, Devices(c.devices));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    std::vector<std::string> texts;
    for (const auto& j : *got) texts.push_back(j.String());
    EXPECT_EQ(texts, c.want) << c.name;
  }
  binary::Nodes many;
  for (size_t i = 0; i <= kMaxDevicesPerUser; i++) many.push_back(Device(std::to_string(i)));
  auto over = ParseDeviceList(pn, Devices(many));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Message().find("more than 256 devices"), std::string::npos);
}

TEST(UsyncParse, UserListIsBounded) {
  binary::Nodes users;
  for (size_t i = 0; i <= kMaxUsyncUsers; i++) {
    binary::AttrMap a;
    a["jid"] = types::JID(std::to_string(15550000000 + i), "s.whatsapp.net");
    users.push_back(binary::Node{"user", std::move(a), {}});
  }
  const binary::Node list{"list", {}, users};
  EXPECT_FALSE(ParseUserInfoList(list));
  EXPECT_FALSE(ParseUserDevicesList(list));
  users.pop_back();
  auto fits = ParseUserDevicesList(binary::Node{"list", {}, users});
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), kMaxUsyncUsers);
}

TEST(UsyncParse, VerifiedNameNeedsCertificateBytes) {
  binary::AttrMap a;
  a["verified_level"] = std::string("high");
  a["v"] = std::string("2");
  const binary::Node with_bytes{"business", {}, binary::Nodes{binary::Node{"verified_name", a, Bytes{1, 2}}}};
  auto vn = ParseVerifiedName(with_bytes);
  ASSERT_TRUE(vn && vn->has_value());
  EXPECT_EQ((*vn)->VerifiedLevel, "high");
  EXPECT_EQ((*vn)->Version, 2);
  const binary::Node empty{"business", {}, binary::Nodes{binary::Node{"verified_name", a, {}}}};
  auto none = ParseVerifiedName(empty);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace kestrel::social
