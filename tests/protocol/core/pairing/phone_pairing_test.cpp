// The client's pairing against the simulated phone, node for node: two
// implementations of the same rules that must agree.
#include <gtest/gtest.h>

#include "fake_host.h"
#include "protocol/core/pairing/pairing.h"
#include "tests/service/phone/sim_phone.h"

namespace kestrel::pairing {
namespace {

using binary::Node;

types::JID J(std::string_view s) { return *types::ParseJID(s); }

Node AsNode(const core::InfoQuery& q) {
  return Node{"iq", {{"id", std::string("q1")}, {"xmlns", q.Namespace}, {"type", q.Type}, {"to", q.To}}, q.Content};
}

class PhonePairingTest : public ::testing::Test {
 protected:
  FakeHost host;
  Pairing pairing{host};
  sim::SimPhone phone;

  sim::PairSuccessOptions Options() {
    sim::PairSuccessOptions o;
    o.device_jid = J("5550001:7@s.whatsapp.net");
    o.lid = J("123456:7@lid");
    return o;
  }

  sim::ScannedCompanion Scan() {
    Node iq{"iq", {{"from", types::kServerJID}, {"id", std::string("1")}},
            binary::Nodes{Node{"pair-device", {}, binary::Nodes{Node{"ref", {}, Bytes{'r', '1'}}}}}};
    pairing.handlePairDevice(Context(), iq);
    auto qr = host.Events<events::QR>();
    EXPECT_EQ(qr.size(), 1u);
    auto scanned = phone.ScanQR(qr.at(0).Codes.at(0), host.device->NoiseKey.Pub, host.device->IdentityKey.Pub);
    EXPECT_TRUE(scanned) << scanned.error().Message();
    return *scanned;
  }
};

TEST_F(PhonePairingTest, QRFlowIsAcceptedByBothSides) {
  auto companion = Scan();
  EXPECT_EQ(companion.ref, "r1");
  EXPECT_EQ(companion.client_type, "9");
  pairing.handlePairSuccess(Context(), *phone.PairSuccess(companion, Options(), "ps-1"));
  auto ok = host.Events<events::PairSuccess>();
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].BusinessName, "Sim Biz");
  auto st = phone.CheckPairDeviceSign(host.sent.back(), companion);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(*host.device->Identities->IsTrustedIdentity(Context(), "123456_1:0", phone.account().pub));
}

TEST_F(PhonePairingTest, ScanRejectsForeignKeys) {
  Node iq{"iq", {{"from", types::kServerJID}, {"id", std::string("1")}},
          binary::Nodes{Node{"pair-device", {}, binary::Nodes{Node{"ref", {}, Bytes{'r'}}}}}};
  pairing.handlePairDevice(Context(), iq);
  std::string code = host.Events<events::QR>().at(0).Codes.at(0);
  store::Key32 other{};
  EXPECT_FALSE(phone.ScanQR(code, other, host.device->IdentityKey.Pub));
  EXPECT_FALSE(phone.ScanQR(code, host.device->NoiseKey.Pub, other));
  EXPECT_FALSE(phone.ScanQR("https://example.org/#" + code.substr(code.find('#') + 1), host.device->NoiseKey.Pub,
                            host.device->IdentityKey.Pub));
}

TEST_F(PhonePairingTest, PhoneFaultsGiveTheRightPairErrors) {
  struct Case {
    const char* name;
    std::function<void(sim::PairSuccessOptions&)> fault;
    int code;  // 0: pairs
    const char* text;
  } cases[] = {
      {"other secret", [](auto& o) { o.hmac_with_other_secret = true; }, 401, "hmac-mismatch"},
      {"bad signature", [](auto& o) { o.bad_account_signature = true; }, 401, "signature-mismatch"},
      {"garbage", [](auto& o) { o.garbage_identity = true; }, 500, "internal-error"},
      {"hosted", [](auto& o) { o.hosted = true; }, 0, ""},
      {"hosted without prefix", [](auto& o) { o.hosted = true; o.hosted_without_prefix = true; }, 401, "hmac-mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    Pairing p(h);
    Node iq{"iq", {{"from", types::kServerJID}, {"id", std::string("1")}},
            binary::Nodes{Node{"pair-device", {}, binary::Nodes{Node{"ref", {}, Bytes{'r'}}}}}};
    p.handlePairDevice(Context(), iq);
    auto companion = phone.ScanQR(h.Events<events::QR>().at(0).Codes.at(0), h.device->NoiseKey.Pub,
                                  h.device->IdentityKey.Pub);
    ASSERT_TRUE(companion);
    auto o = Options();
    c.fault(o);
    p.handlePairSuccess(Context(), *phone.PairSuccess(*companion, o, "ps"));
    if (c.code == 0) {
      EXPECT_EQ(h.Events<events::PairSuccess>().size(), 1u);
      EXPECT_TRUE(phone.CheckPairDeviceSign(h.sent.back(), *companion));
      continue;
    }
    EXPECT_EQ(h.Events<events::PairError>().size(), 1u);
    const Node* err = h.sent.back().FindChildByTag({"error"});
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(binary::ValueText(err->Attrs.at("code")), std::to_string(c.code));
    EXPECT_EQ(binary::ValueText(err->Attrs.at("text")), c.text);
    EXPECT_EQ(h.container->GetAllDevices(Context())->size(), 0u);
  }
}

TEST_F(PhonePairingTest, PairingCodeFlowEndsInPairSuccess) {
  host.iq_answer = [this](const core::InfoQuery& q) -> Result<Node> {
    const Node& reg = std::get<binary::Nodes>(q.Content).at(0);
    if (binary::ValueText(reg.Attrs.at("stage")) == "companion_hello") return phone.AnswerCompanionHello(AsNode(q));
    return Node{"iq", {{"type", std::string("result")}}, {}};
  };
  auto code = pairing.PairPhone(Context(), "+49 (30) 123 4567", true, "1", "Chrome (Linux)");
  ASSERT_TRUE(code) << code.error().Message();
  auto notification = phone.EnterCode(*code);
  ASSERT_TRUE(notification) << notification.error().Message();
  auto st = pairing.handleCodePairNotification(Context(), *notification);
  ASSERT_TRUE(st) << st.error().Message();
  auto companion = phone.CheckCompanionFinish(AsNode(host.iqs.back()));
  ASSERT_TRUE(companion) << companion.error().Message();
  EXPECT_EQ(companion->adv_secret, host.device->AdvSecretKey);
  pairing.handlePairSuccess(Context(), *phone.PairSuccess(*companion, Options(), "ps-2"));
  ASSERT_EQ(host.Events<events::PairSuccess>().size(), 1u);
  EXPECT_TRUE(phone.CheckPairDeviceSign(host.sent.back(), *companion));
}

TEST_F(PhonePairingTest, WrongCodeMeansTheFinishDoesNotOpen) {
  host.iq_answer = [this](const core::InfoQuery& q) -> Result<Node> {
    const Node& reg = std::get<binary::Nodes>(q.Content).at(0);
    if (binary::ValueText(reg.Attrs.at("stage")) == "companion_hello") return phone.AnswerCompanionHello(AsNode(q));
    return Node{"iq", {{"type", std::string("result")}}, {}};
  };
  ASSERT_TRUE(pairing.PairPhone(Context(), "15551234567", false, "1", "x"));
  auto notification = phone.EnterCode("AAAA-AAAA");
  ASSERT_TRUE(notification);
  // The client unwraps garbage, so the two sides end with different secrets.
  if (pairing.handleCodePairNotification(Context(), *notification)) {
    EXPECT_FALSE(phone.CheckCompanionFinish(AsNode(host.iqs.back())));
  }
}

}  // namespace
}  // namespace kestrel::pairing
