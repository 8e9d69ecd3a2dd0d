#include "protocol/core/socket/client_payload.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "tests/protocol/core/socket/test_device.h"
#include "tests/service/payload_checks.h"

namespace kestrel::socket {
namespace {

std::string Encode(const ClientPayload& p) { return p.SerializeAsString(); }

TEST(ClientPayloadTest, BuildHashIsMd5OfVersion) {
  auto hash = BuildHash();
  ASSERT_TRUE(hash);
  EXPECT_EQ(HexEncode(*hash), "b1b08c673da504ec5d6ac88b65e88ac6");
}

TEST(ClientPayloadTest, RegistrationPayloadWithoutJID) {
  store::Device device = testing::NewTestDevice();
  device.SignedPreKey.KeyID = 0x00ABCDEF;
  auto p = GetClientPayload(device);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->has_passive());
  EXPECT_FALSE(p->passive());
  EXPECT_TRUE(p->has_pull());
  EXPECT_FALSE(p->pull());
  EXPECT_FALSE(p->has_username());
  const auto& reg = p->devicepairingdata();
  EXPECT_EQ(reg.eregid(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(reg.ekeytype(), "\x05");
  EXPECT_EQ(reg.eskeyid(), "\xAB\xCD\xEF");
  EXPECT_EQ(reg.eident(), std::string(AsText(device.IdentityKey.Pub)));
  EXPECT_EQ(reg.eskeyval(), std::string(AsText(device.SignedPreKey.KeyPair.Pub)));
  EXPECT_EQ(reg.eskeysig().size(), 64u);

  // The service's independent reader agrees.
  auto report = sim::CheckClientPayload(AsBytes(Encode(*p)));
  EXPECT_EQ(report.kind, sim::PayloadReport::Kind::kRegistration);
  EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.signed_prekey_id, 0x00ABCDEFu);
}

TEST(ClientPayloadTest, DevicePropsDefaults) {
  auto props = DefaultDeviceProps();
  EXPECT_EQ(props.os(), "kestrel");
  EXPECT_EQ(props.version().primary(), 0u);
  EXPECT_EQ(props.version().secondary(), 1u);
  EXPECT_EQ(props.version().tertiary(), 0u);
  EXPECT_TRUE(props.has_platformtype());
  EXPECT_TRUE(props.has_requirefullsync());
  const auto& h = props.historysyncconfig();
  EXPECT_FALSE(h.has_fullsyncdayslimit());
  EXPECT_FALSE(h.has_fullsyncsizemblimit());
  EXPECT_EQ(h.storagequotamb(), 10240u);
  EXPECT_EQ(h.thumbnailsyncdayslimit(), 60u);
  EXPECT_TRUE(h.inlineinitialpayloadine2eemsg() && h.supportcallloghistory() && h.supportbotuseragentchathistory() &&
              h.supportcagreactionsandpolls() && h.supportbizhostedmsg() &&
              h.supportrecentsyncchunkmessagecounttuning() && h.supporthostedgroupmsg() &&
              h.supportfbidbotchathistory() && h.supportmessageassociation() && h.supportgrouphistory() &&
              h.supportmanushistory() && h.supporthatchhistory());
  // Registration carries the props encoded.
  store::Device device = testing::NewTestDevice();
  auto custom = props;
  custom.set_os("My Laptop");
  auto p = GetRegistrationPayload(device, custom);
  ASSERT_TRUE(p);
  WACompanionReg::DeviceProps decoded;
  ASSERT_TRUE(decoded.ParseFromString(p->devicepairingdata().deviceprops()));
  EXPECT_EQ(decoded.os(), "My Laptop");
}

TEST(ClientPayloadTest, LoginPayloadWithJID) {
  store::Device device = testing::NewTestDevice();
  device.ID = types::JID("491701234567", 0, 12, 0, "s.whatsapp.net");
  auto p = GetClientPayload(device);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->username(), 491701234567u);
  EXPECT_EQ(p->device(), 12u);
  EXPECT_TRUE(p->passive());
  EXPECT_TRUE(p->pull());
  EXPECT_TRUE(p->liddbmigrated());
  EXPECT_EQ(p->lc(), 1);
  EXPECT_FALSE(p->has_devicepairingdata());
  auto report = sim::CheckClientPayload(AsBytes(Encode(*p)));
  EXPECT_EQ(report.kind, sim::PayloadReport::Kind::kLogin);
  EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.username, 491701234567u);
}

TEST(ClientPayloadTest, BasePayloadFields) {
  auto p = BaseClientPayload();
  const auto& ua = p.useragent();
  EXPECT_EQ(ua.platform(), ClientPayload::UserAgent::WEB);
  EXPECT_EQ(ua.appversion().tertiary(), 1054751086u);
  EXPECT_TRUE(ua.has_manufacturer());
  EXPECT_EQ(ua.manufacturer(), "");
  EXPECT_EQ(ua.device(), "Desktop");
  EXPECT_TRUE(ua.has_releasechannel());
  EXPECT_EQ(ua.localecountryiso31661alpha2(), "US");
  EXPECT_TRUE(p.webinfo().has_websubplatform());
  EXPECT_EQ(p.connecttype(), ClientPayload::WIFI_UNKNOWN);
  EXPECT_EQ(p.connectreason(), ClientPayload::USER_ACTIVATED);
  EXPECT_FALSE(p.has_passive());
}

TEST(ClientPayloadTest, EmptyOrNonNumericJIDFails) {
  store::Device device = testing::NewTestDevice();
  device.ID = types::JID();
  auto empty = GetClientPayload(device);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "GetClientPayload called with empty JID");
  device.ID = types::JID("12ab", "s.whatsapp.net");
  EXPECT_FALSE(GetClientPayload(device));
}

}  // namespace
}  // namespace kestrel::socket
