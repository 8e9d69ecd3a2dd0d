// Linking a real Client through the simulated service and phone, over loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "protocol/core/pairing/client_adapter.h"
#include "protocol/e2e/client_binding.h"
#include "protocol/e2e/prekey_bundle.h"
#include "tests/service/node/client_harness.h"
#include "tests/service/phone/pair_device_answer.h"
#include "tests/service/phone/phone_console.h"
#include "tests/service/phone/prekey_server.h"
#include "tests/service/phone/sim_phone.h"

namespace kestrel::pairing {
namespace {

using binary::Node;
using binary::Nodes;

types::JID J(std::string_view s) { return *types::ParseJID(s); }

class PairingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    h.router->SetLoginAnswer([this](int, const sim::PayloadReport& payload) -> std::optional<Node> {
      if (payload.kind == sim::PayloadReport::Kind::kRegistration) {
        Nodes refs;
        for (int i = 0; i < 6; ++i) {
          std::string ref = "2@ref" + std::to_string(i);
          refs.push_back(Node{"ref", {}, Bytes(ref.begin(), ref.end())});
        }
        return Node{"iq",
                    {{"from", types::kServerJID},
                     {"id", std::string("pd-1")},
                     {"type", std::string("set")},
                     {"xmlns", std::string("md")}},
                    Nodes{Node{"pair-device", {}, std::move(refs)}}};
      }
      logins++;
      return Node{"success", {{"lid", J("123456@lid")}, {"t", std::string("1700000000")}}, {}};
    });
    // A new device: the server holds no prekeys yet.
    prekey_server->Install(*h.router);
    pairing = InstallPairing(*h.client);
    prekeys = e2e::InstallPreKeys(*h.client);
  }

  sim::PairSuccessOptions Options() {
    sim::PairSuccessOptions o;
    o.device_jid = J("5550001:7@s.whatsapp.net");
    o.lid = J("123456:7@lid");
    o.business_name = "Sim Biz";
    o.platform = "android";
    return o;
  }

  sim::ClientHarness h{sim::HarnessOptions{false, false}};
  sim::SimPhone phone;
  std::shared_ptr<sim::PreKeyServer> prekey_server = std::make_shared<sim::PreKeyServer>(0);
  std::shared_ptr<Pairing> pairing;
  std::shared_ptr<e2e::PreKeys> prekeys;
  std::atomic<int> logins{0};
};

TEST_F(PairingEndToEnd, QRFlowLinksReconnectsAndUploadsPreKeys) {
  ASSERT_TRUE(h.client->Connect());
  auto qr = h.events.WaitFor<events::QR>();
  ASSERT_TRUE(qr);
  ASSERT_EQ(qr->Codes.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_NE(qr->Codes[i].find("#2@ref" + std::to_string(i) + ","), std::string::npos);
    EXPECT_EQ(qr->Codes[i].back(), '9');
  }
  auto conn = h.router->Current();
  ASSERT_TRUE(conn);
  auto companion = phone.ScanQR(qr->Codes[0], conn->client_static(), conn->payload().identity_key);
  ASSERT_TRUE(companion) << companion.error().Message();
  ASSERT_TRUE(h.router->Push(*phone.PairSuccess(*companion, Options(), "ps-1")));

  auto answers = h.FromClient(sim::NodeMatch{"iq", "", "result", "pair-device-sign", "ps-1"});
  ASSERT_FALSE(answers.empty());
  auto checked = phone.CheckPairDeviceSign(answers[0].node, *companion);
  EXPECT_TRUE(checked) << checked.error().Message();

  auto success = h.events.WaitFor<events::PairSuccess>();
  ASSERT_TRUE(success);
  EXPECT_EQ(success->ID, J("5550001:7@s.whatsapp.net"));
  EXPECT_EQ(success->LID, J("123456:7@lid"));
  EXPECT_EQ(success->BusinessName, "Sim Biz");
  EXPECT_EQ(success->Platform, "android");

  ASSERT_TRUE(h.router->SendStreamError("515"));
  ASSERT_TRUE(h.events.WaitFor<events::Connected>());
  EXPECT_GE(logins.load(), 1);
  auto login = h.router->Current()->payload();
  EXPECT_EQ(login.kind, sim::PayloadReport::Kind::kLogin);
  EXPECT_EQ(login.username, 5550001u);
  EXPECT_EQ(login.device, 7u);

  auto stored = h.container->GetDevice(Context(), J("5550001:7@s.whatsapp.net"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->LID, J("123456:7@lid"));
  EXPECT_EQ((*stored)->Account.accountsignaturekey(),
            std::string(phone.account().pub.begin(), phone.account().pub.end()));
  EXPECT_EQ((*stored)->Account.accountsignature().size(), 64u);
  EXPECT_EQ((*stored)->Account.devicesignature().size(), 64u);
  EXPECT_TRUE(*(*stored)->Identities->IsTrustedIdentity(Context(), "123456_1:0", phone.account().pub));
  store::Key32 other{};
  EXPECT_FALSE(*(*stored)->Identities->IsTrustedIdentity(Context(), "123456_1:0", other));
  EXPECT_EQ(*(*stored)->LIDs->GetPNForLID(Context(), J("123456@lid")), J("5550001@s.whatsapp.net"));

  // First connect of a new device: one upload of 812 one-time prekeys.
  auto uploads = h.FromClient(sim::NodeMatch{"iq", "encrypt", "set", "registration", ""});
  ASSERT_EQ(uploads.size(), 1u);
  const Nodes& content = uploads[0].node.GetChildren();
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(content[1], (Node{"type", {}, Bytes{0x05}}));
  EXPECT_EQ(std::get<Bytes>(content[2].Content), conn->payload().identity_key);
  EXPECT_EQ(content[3].GetChildren().size(), 812u);
  auto spk = e2e::nodeToPreKey(content[4]);
  ASSERT_TRUE(spk);
  Bytes signed_message = {0x05};
  signed_message.insert(signed_message.end(), spk->KeyPair.Pub.begin(), spk->KeyPair.Pub.end());
  EXPECT_TRUE(sim::CurveVerify(conn->payload().identity_key, signed_message, *spk->Signature));

  // The service took the upload, and each fetch hands out the next one-time prekey.
  EXPECT_EQ(prekey_server->Problems(), std::vector<std::string>{});
  const types::JID self = J("5550001:7@s.whatsapp.net");
  auto held = prekey_server->Bundle(self);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->one_time.size(), 812u);
  for (size_t i = 0; i < 2; ++i) {
    auto fetched = prekeys->fetchPreKeys(Context(), {self});
    ASSERT_TRUE(fetched) << fetched.error().Message();
    ASSERT_EQ(fetched->count(self), 1u);
    const auto& resp = fetched->at(self);
    ASSERT_TRUE(resp.bundle) << resp.err->Message();
    EXPECT_EQ(resp.bundle->PreKeyID, held->one_time[i].id);
    EXPECT_EQ(resp.bundle->DeviceID, 7u);
    EXPECT_EQ(resp.bundle->SignedPreKeyID, held->signed_prekey.id);
    EXPECT_EQ(Bytes(resp.bundle->IdentityKey.begin(), resp.bundle->IdentityKey.end()), conn->payload().identity_key);
  }
  EXPECT_EQ(prekey_server->Bundle(self)->one_time.size(), 810u);
}

TEST_F(PairingEndToEnd, BadHMACDisconnectsWithPairError) {
  ASSERT_TRUE(h.client->Connect());
  auto qr = h.events.WaitFor<events::QR>();
  ASSERT_TRUE(qr);
  auto conn = h.router->Current();
  auto companion = phone.ScanQR(qr->Codes[0], conn->client_static(), conn->payload().identity_key);
  ASSERT_TRUE(companion);
  auto o = Options();
  o.hmac_with_other_secret = true;
  ASSERT_TRUE(h.router->Push(*phone.PairSuccess(*companion, o, "ps-2")));
  auto errors = h.FromClient(sim::NodeMatch{"iq", "", "error", "error", "ps-2"});
  ASSERT_FALSE(errors.empty());
  const Node* err = errors[0].node.FindChildByTag({"error"});
  EXPECT_EQ(sim::AttrText(*err, "code"), "401");
  EXPECT_EQ(sim::AttrText(*err, "text"), "hmac-mismatch");
  auto pair_error = h.events.WaitFor<events::PairError>();
  ASSERT_TRUE(pair_error);
  EXPECT_EQ(pair_error->Error->Message(), "invalid device identity HMAC in pair success message");
  EXPECT_TRUE(sim::Eventually([&] { return !h.client->IsConnected(); }));
  EXPECT_EQ(h.container->GetAllDevices(Context())->size(), 0u);
}

// What kestrel-sim --phone does with a QR text pasted into its console.
TEST_F(PairingEndToEnd, ConsolePhoneLinksPastedQRText) {
  h.router->SetLoginAnswer(sim::PairDeviceLoginAnswer(h.clock, J("123456@lid")));
  ASSERT_TRUE(h.client->Connect());
  auto qr = h.events.WaitFor<events::QR>();
  ASSERT_TRUE(qr);
  std::istringstream in("  \n" + qr->Codes[2] + "\r\nquit\n" + qr->Codes[0] + "\n");
  std::ostringstream out;
  sim::RunConsolePhone(*h.router, phone, Options(), in, out);
  EXPECT_NE(out.str().find("phone: linked 5550001:7@s.whatsapp.net\n"), std::string::npos) << out.str();
  // "quit" ended the console before the last line.
  EXPECT_EQ(h.router->transcript()
                .Matching(sim::Direction::kToClient, sim::NodeMatch{"iq", "", "set", "pair-success", ""})
                .size(),
            1u);
  ASSERT_TRUE(h.events.WaitFor<events::PairSuccess>());
  ASSERT_TRUE(h.events.WaitFor<events::Connected>());
  EXPECT_EQ(h.router->Current()->payload().kind, sim::PayloadReport::Kind::kLogin);
  auto stored = h.container->GetDevice(Context(), J("5550001:7@s.whatsapp.net"));
  ASSERT_TRUE(stored && *stored);
}

TEST_F(PairingEndToEnd, ConsolePhoneRejectsTextOfAnotherClient) {
  h.router->SetLoginAnswer(sim::PairDeviceLoginAnswer(h.clock, J("123456@lid")));
  ASSERT_TRUE(h.client->Connect());
  auto qr = h.events.WaitFor<events::QR>();
  ASSERT_TRUE(qr);
  // Same link, another noise key: the phone must not sign in a client it did not see.
  std::string text = qr->Codes[0];
  size_t noise = text.find(',') + 1;
  text[noise] = text[noise] == 'A' ? 'B' : 'A';
  auto st = sim::ApproveQRText(*h.router, phone, text, Options());
  ASSERT_FALSE(st);
  EXPECT_TRUE(h.router->transcript()
                  .Matching(sim::Direction::kToClient, sim::NodeMatch{"iq", "", "set", "pair-success", ""})
                  .empty());
  EXPECT_EQ(h.container->GetAllDevices(Context())->size(), 0u);
}

// The console of kestrel-sim is a file descriptor; the last line may lack its newline.
TEST_F(PairingEndToEnd, ConsolePhoneOnDescriptorLinksAtEndOfInput) {
  h.router->SetLoginAnswer(sim::PairDeviceLoginAnswer(h.clock, J("123456@lid")));
  ASSERT_TRUE(h.client->Connect());
  auto qr = h.events.WaitFor<events::QR>();
  ASSERT_TRUE(qr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], qr->Codes[1].data(), qr->Codes[1].size()), static_cast<ssize_t>(qr->Codes[1].size()));
  ::close(fds[1]);
  std::ostringstream out;
  sim::RunConsolePhoneOnFd(Context(), *h.router, phone, Options(), fds[0], out);
  ::close(fds[0]);
  EXPECT_NE(out.str().find("phone: linked 5550001:7@s.whatsapp.net\n"), std::string::npos) << out.str();
  ASSERT_TRUE(h.events.WaitFor<events::Connected>());
  EXPECT_EQ(h.router->Current()->payload().kind, sim::PayloadReport::Kind::kLogin);
}

}  // namespace
}  // namespace kestrel::pairing
