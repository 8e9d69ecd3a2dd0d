// Linking a real Client through the simulated service and phone, over loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <mutex>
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

// Dereferences the parse result unchecked, so it is only for literals that are known to parse.
types::JID J(std::string_view s) { return *types::ParseJID(s); }

// A client on the simulated service with a phone behind it, pairing installed.
struct Rig {
  // The answer depends on what the client presents: a registration payload gets a pair-device with
  // the six refs 2@ref0 to 2@ref5, and a login gets success. The same Rig therefore serves both
  // the first connect and the reconnect after pairing. It has to be set before Connect, since the
  // service answers as soon as a payload arrives.
  Rig() {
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
      // Reached for a payload that is not a registration, so the count says how often the client
      // came back as a linked device.
      logins++;
      // The LID here has no device part, while pair-success names 123456:7@lid.
      return Node{"success", {{"lid", J("123456@lid")}, {"t", std::string("1700000000")}}, {}};
    });
    // A new device: the server holds no prekeys yet.
    prekey_server->Install(*h.router);
    pairing = InstallPairing(*h.client);
    prekeys = e2e::InstallPreKeys(*h.client);
  }

  // The values that the tests expect back in events, in the login payload and in the store. A test
  // that needs a deviation changes its own copy.
  static sim::PairSuccessOptions Options() {
    sim::PairSuccessOptions o;
    o.device_jid = J("5550001:7@s.whatsapp.net");
    o.lid = J("123456:7@lid");
    o.business_name = "Sim Biz";
    o.platform = "android";
    return o;
  }

  // Connects, waits for the QR codes and scans the first.
  Result<sim::ScannedCompanion> ConnectAndScan() {
    // The steps depend on each other: the codes exist only after the service has answered the
    // registration, and the phone needs the static key and identity key that the service saw on
    // this same connection. Each missing piece becomes an error instead of a crash, so the caller
    // can assert on the result.
    if (auto st = h.client->Connect(); !st) return Fail(st.error());
    auto qr = h.events.WaitFor<events::QR>();
    if (!qr || qr->Codes.empty()) return Fail(Error::New("no QR event"));
    auto conn = h.router->Current();
    if (!conn) return Fail(Error::New("no connection"));
    return phone.ScanQR(qr->Codes[0], conn->client_static(), conn->payload().identity_key);
  }

  // Rows of the table that hold anything of a paired device.
  int64_t Rows(std::string_view table) {
    // A table name can't be bound as a parameter, so it is joined into the statement; pass
    // literals only. A failed query gives -1, which can't be mistaken for the 0 rows that the
    // failure tests expect.
    auto rows = h.container->db().Query(Context(), std::string("SELECT COUNT(*) FROM ") + std::string(table));
    if (!rows || rows->rows.empty()) return -1;
    int64_t n = -1;
    if (!rows->rows[0].Scan(n)) return -1;
    return n;
  }

  // Members are built in this order and destroyed in reverse, so the harness outlives the pairing
  // and prekey objects that were installed on its client. The constructor's body runs after all of
  // them exist, which is why it can already use prekey_server.
  sim::ClientHarness h{sim::HarnessOptions{false, false}};
  sim::SimPhone phone;
  std::shared_ptr<sim::PreKeyServer> prekey_server = std::make_shared<sim::PreKeyServer>(0);
  std::shared_ptr<Pairing> pairing;
  std::shared_ptr<e2e::PreKeys> prekeys;
  // Atomic because the login answer increments it on the service's side while a test reads it.
  std::atomic<int> logins{0};
};

// Each TEST_F gets a Rig of its own, so store, transcript and events start empty. The table test
// below is a plain TEST, since it needs a new Rig for each case rather than one for the whole
// test.
class PairingEndToEnd : public ::testing::Test, protected Rig {};

// The whole path in order: QR codes, scan, pair-success, countersigned answer, stream error 515,
// login as the new device, then the prekey upload. Later checks lean on the values of earlier
// steps, so the order can't be changed.
TEST_F(PairingEndToEnd, QRFlowLinksReconnectsAndUploadsPreKeys) {
  ASSERT_TRUE(h.client->Connect());
  auto qr = h.events.WaitFor<events::QR>();
  ASSERT_TRUE(qr);
  ASSERT_EQ(qr->Codes.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    // The '#' and the comma enclose the ref, so for i = 0 the text must hold "#2@ref0," and a code
    // with its refs out of order fails.
    EXPECT_NE(qr->Codes[i].find("#2@ref" + std::to_string(i) + ","), std::string::npos);
    // No client type was configured, so the text ends in the default '9'.
    EXPECT_EQ(qr->Codes[i].back(), '9');
  }
  // Kept for the rest of the test: after the reconnect Current() is another connection, but the
  // prekey upload is still compared with the identity key that was registered on this one.
  auto conn = h.router->Current();
  ASSERT_TRUE(conn);
  auto companion = phone.ScanQR(qr->Codes[0], conn->client_static(), conn->payload().identity_key);
  ASSERT_TRUE(companion) << companion.error().Message();
  ASSERT_TRUE(h.router->Push(*phone.PairSuccess(*companion, Options(), "ps-1")));

  // Empty fields of a NodeMatch match anything. Here the id ties the answer to the pair-success
  // pushed above.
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

  // The server ends the stream after a pairing to have the client log in again. The device has its
  // JID by now, so the new connection must carry a login payload and not a second registration.
  ASSERT_TRUE(h.router->SendStreamError("515"));
  ASSERT_TRUE(h.events.WaitFor<events::Connected>());
  // A lower bound, so a further reconnect doesn't fail the test.
  EXPECT_GE(logins.load(), 1);
  auto login = h.router->Current()->payload();
  EXPECT_EQ(login.kind, sim::PayloadReport::Kind::kLogin);
  // Both numbers come from the paired JID: 5550001:7 splits into username 5550001 and device 7.
  EXPECT_EQ(login.username, 5550001u);
  EXPECT_EQ(login.device, 7u);

  auto stored = h.container->GetDevice(Context(), J("5550001:7@s.whatsapp.net"));
  // Two checks in one: the query worked, and it found a device.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->LID, J("123456:7@lid"));
  // The stored account keeps the phone's account key, even though the answer sent to the phone
  // leaves it out.
  EXPECT_EQ((*stored)->Account.accountsignaturekey(),
            std::string(phone.account().pub.begin(), phone.account().pub.end()));
  EXPECT_EQ((*stored)->Account.accountsignature().size(), 64u);
  EXPECT_EQ((*stored)->Account.devicesignature().size(), 64u);
  // Pairing records the phone's account key as the identity of the main device, which is device 0
  // of the same LID user: 123456:7@lid leads to the address 123456_1:0.
  EXPECT_TRUE(*(*stored)->Identities->IsTrustedIdentity(Context(), "123456_1:0", phone.account().pub));
  store::Key32 other{};
  // A different key for the same address must be refused; without this the check above would also
  // pass for a store that accepts every key.
  EXPECT_FALSE(*(*stored)->Identities->IsTrustedIdentity(Context(), "123456_1:0", other));
  // The mapping is kept between users, without the device part: 123456:7 and 5550001:7 are looked
  // up as 123456 and 5550001.
  EXPECT_EQ(*(*stored)->LIDs->GetPNForLID(Context(), J("123456@lid")), J("5550001@s.whatsapp.net"));

  // First connect of a new device: one upload of 812 one-time prekeys.
  auto uploads = h.FromClient(sim::NodeMatch{"iq", "encrypt", "set", "registration", ""});
  ASSERT_EQ(uploads.size(), 1u);
  const Nodes& content = uploads[0].node.GetChildren();
  // The children are read by position below: 1 is the key type, 2 the identity key, 3 the list of
  // one-time prekeys and 4 the signed prekey.
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(content[1], (Node{"type", {}, Bytes{0x05}}));
  EXPECT_EQ(std::get<Bytes>(content[2].Content), conn->payload().identity_key);
  EXPECT_EQ(content[3].GetChildren().size(), 812u);
  auto spk = e2e::nodeToPreKey(content[4]);
  ASSERT_TRUE(spk);
  // The signature covers the type byte 0x05 followed by the public key, not the bare key. It is
  // made with the identity key, so it is checked against the one from the registration.
  Bytes signed_message = {0x05};
  signed_message.insert(signed_message.end(), spk->KeyPair.Pub.begin(), spk->KeyPair.Pub.end());
  EXPECT_TRUE(sim::CurveVerify(conn->payload().identity_key, signed_message, *spk->Signature));

  // The service took the upload, and each fetch hands out the next one-time prekey.
  EXPECT_EQ(prekey_server->Problems(), std::vector<std::string>{});
  const types::JID self = J("5550001:7@s.whatsapp.net");
  // Read before the fetches, so entry i is the prekey that fetch i should hand out.
  auto held = prekey_server->Bundle(self);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->one_time.size(), 812u);
  for (size_t i = 0; i < 2; ++i) {
    // Each fetch uses up one prekey on the server. The two rounds must return entries 0 and 1,
    // which leaves 812 - 2 = 810 for the check after the loop.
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

// Every refused pair-success over the service: the answer the phone gets,
// the PairError, a disconnect, and nothing of the device left in the store.
TEST(PairingFailuresOverTheService, Table) {
  struct Case {
    const char* name;
    // Changes the options before the phone builds its pair-success. The defaults below it describe
    // a successful pairing, so such a case needs only a name and this function.
    std::function<void(sim::PairSuccessOptions&)> phone;
    bool reject = false;
    int code = 0;  // 0: pairing succeeds
    const char* text = "";
    const char* error = "";
  } cases[] = {
      {"HMAC with another ADV secret", [](auto& o) { o.hmac_with_other_secret = true; }, false, 401, "hmac-mismatch",
       "invalid device identity HMAC in pair success message"},
      {"bad account signature", [](auto& o) { o.bad_account_signature = true; }, false, 401, "signature-mismatch",
       "invalid device signature in pair success message"},
      {"garbage identity", [](auto& o) { o.garbage_identity = true; }, false, 500, "internal-error",
       "failed to parse device identity container in pair success message: proto: cannot parse invalid wire-format "
       "data"},
      {"hosted with the 0x06 0x05 prefix", [](auto& o) { o.hosted = true; }},
      {"hosted without the prefix",
       [](auto& o) {
         // The account claims to be hosted, but the HMAC is made without the two prefix bytes, so
         // the client's own result differs.
         o.hosted = true;
         o.hosted_without_prefix = true;
       },
       false, 401, "hmac-mismatch", "invalid device identity HMAC in pair success message"},
      {"PrePairCallback says no", [](auto&) {}, true, 500, "internal-error", "local PrePairCallback rejected pairing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client, store and phone for each case, so the zero counts below can't be blurred by
    // the case before.
    Rig rig;
    if (c.reject) {
      // Refuses only if all three arguments are the expected ones. With a wrong argument it would
      // say yes, the pairing would go on, and the missing error would fail the case.
      rig.pairing->SetPrePairCallback([](const types::JID& jid, const std::string& platform, const std::string& biz) {
        return !(jid == J("5550001:7@s.whatsapp.net") && platform == "android" && biz == "Sim Biz");
      });
    }
    auto companion = rig.ConnectAndScan();
    ASSERT_TRUE(companion) << companion.error().Message();
    auto o = Rig::Options();
    c.phone(o);
    ASSERT_TRUE(rig.h.router->Push(*rig.phone.PairSuccess(*companion, o, "ps-fail")));
    // Matches on the id alone, because the answer is a result in some cases and an error in the
    // others.
    auto answers = rig.h.FromClient(sim::NodeMatch{"iq", "", "", "", "ps-fail"});
    ASSERT_FALSE(answers.empty());
    if (c.code == 0) {
      EXPECT_TRUE(rig.phone.CheckPairDeviceSign(answers[0].node, *companion));
      ASSERT_TRUE(rig.h.events.WaitFor<events::PairSuccess>());
      // The counterpart of the zero below: a pairing that succeeds leaves exactly one device.
      EXPECT_EQ(rig.h.container->GetAllDevices(Context())->size(), 1u);
      continue;
    }
    EXPECT_EQ(sim::AttrText(answers[0].node, "type"), "error");
    EXPECT_EQ(sim::AttrText(answers[0].node, "to"), "s.whatsapp.net");
    const Node* err = answers[0].node.FindChildByTag({"error"});
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(sim::AttrText(*err, "code"), std::to_string(c.code));
    EXPECT_EQ(sim::AttrText(*err, "text"), c.text);
    auto pair_error = rig.h.events.WaitFor<events::PairError>();
    ASSERT_TRUE(pair_error);
    EXPECT_EQ(pair_error->Error->Message(), c.error);
    // The event names the device even where the identity could not be parsed, because JID and LID
    // come from a separate node of the pair-success.
    EXPECT_EQ(pair_error->ID, J("5550001:7@s.whatsapp.net"));
    EXPECT_EQ(pair_error->LID, J("123456:7@lid"));
    // Polled, since the disconnect need not be complete when the event arrives.
    EXPECT_TRUE(sim::Eventually([&] { return !rig.h.client->IsConnected(); }));
    EXPECT_EQ(rig.h.events.Count<events::PairSuccess>(), 0u);
    EXPECT_EQ(rig.h.container->GetAllDevices(Context())->size(), 0u);
    // Counts the tables directly, because a leftover identity key or LID mapping without its
    // device would not show up in the device list.
    EXPECT_EQ(rig.Rows("kestrel_device"), 0);
    EXPECT_EQ(rig.Rows("kestrel_identity_keys"), 0);
    EXPECT_EQ(rig.Rows("kestrel_lid_map"), 0);
    // The record in memory has to be unpaired too, not just the store.
    EXPECT_FALSE(rig.h.device->GetID().has_value());
    EXPECT_TRUE(rig.h.device->GetLID().IsZero());
  }
}

// After pair-success the client runs on the server's time, and the close that
// the server makes before asking for a new login is taken as wanted.
TEST_F(PairingEndToEnd, PairSuccessSetsServerTimeAndExpectsTheClose) {
  auto companion = ConnectAndScan();
  ASSERT_TRUE(companion) << companion.error().Message();
  // On a whole second, so that the offset in seconds is exact.
  const auto wall = h.clock->WallNow().time_since_epoch();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(wall);
  // Moves the clock forward to the next full second. At 1000.4 s, now is 1000 s and the step is
  // 1001 - 1000.4 = 0.6 s.
  if (wall != now) h.clock->Advance(now + std::chrono::seconds(1) - wall);
  auto o = Options();
  o.server_time =
      std::chrono::duration_cast<std::chrono::seconds>(h.clock->WallNow().time_since_epoch()).count() + 3600;
  ASSERT_TRUE(h.router->Push(*phone.PairSuccess(*companion, o, "ps-time")));
  ASSERT_TRUE(h.events.WaitFor<events::PairSuccess>());
  // One hour ahead, as set in the options. The comparison is exact because the clock stands on a
  // whole second.
  EXPECT_EQ(h.client->serverTimeOffset(), std::chrono::seconds(3600));
  EXPECT_TRUE(h.client->IsExpectedDisconnect());

  // A close without the 515: no Disconnected event and no reconnect.
  h.router->CloseAbrupt();
  // Waits until the client has handled the close. Checked earlier, the absence of an event or a
  // reconnect would prove nothing.
  EXPECT_TRUE(sim::Eventually(
      [&] { return h.log->Contains("OnDisconnect() called, but it was expected, so not emitting event"); }));
  EXPECT_EQ(h.events.Count<events::Disconnected>(), 0u);
  EXPECT_EQ(h.router->ConnectionCount(), 1);
  EXPECT_FALSE(h.client->IsConnected());
}

// The pairing code flow against the service and its phone.
TEST_F(PairingEndToEnd, PairingCodeFlow) {
  std::mutex phone_mu;  // the router's task and this test both use the phone
  // Written in the router's answer and read by the test, so both sides hold phone_mu.
  std::optional<sim::ScannedCompanion> finished;
  h.router->SetAnswer(sim::NodeMatch{"iq", "md", "set", "link_code_companion_reg"},
                      [&](const Node& req) -> std::optional<Node> {
                        std::lock_guard<std::mutex> g(phone_mu);
                        // One answer serves both stages. A request that the phone can't take as
                        // the hello is tried as the finish, and if that fails as well the client
                        // gets a 400.
                        auto hello = phone.AnswerCompanionHello(req);
                        if (hello) return *hello;
                        auto finish = phone.CheckCompanionFinish(req);
                        if (!finish) return sim::NodeRouter::ErrorFor(req, 400, "bad-request");
                        finished = *finish;
                        return sim::NodeRouter::ResultFor(req);
                      });
  ASSERT_TRUE(h.client->Connect());
  // The code flow starts from the same unregistered connection as the QR flow, so the test waits
  // until the service has answered it.
  ASSERT_TRUE(h.events.WaitFor<events::QR>());

  // Bad numbers fail before anything is sent.
  struct Bad {
    const char* number;
    const char* error;
  } bad[] = {{"+1 (23) 45-6", "phone number too short"},
             {"0 555 000 1111", "international phone number required (must not start with 0)"}};
  // Only the digits count: the first number shrinks to 123456, six digits. The second,
  // 05550001111, is long enough and fails on its leading zero.
  for (const auto& b : bad) {
    auto code = pairing->PairPhone(Context(), b.number, true, "1", "Chrome (Linux)");
    ASSERT_FALSE(code) << b.number;
    EXPECT_EQ(code.error().Message(), b.error);
  }
  EXPECT_TRUE(h.router->transcript()
                  .Matching(sim::Direction::kFromClient, sim::NodeMatch{"iq", "md", "set", "link_code_companion_reg"})
                  .empty());

  auto code = pairing->PairPhone(Context(), "+1 (555) 000-1111", true, "1", "Chrome (Linux)");
  ASSERT_TRUE(code) << code.error().Message();
  // Eight characters plus the dash at index 4.
  ASSERT_EQ(code->size(), 9u);
  EXPECT_EQ((*code)[4], '-');
  auto hello = h.FromClient(sim::NodeMatch{"iq", "md", "set", "link_code_companion_reg"});
  ASSERT_FALSE(hello.empty());
  const Node* reg = hello[0].node.FindChildByTag({"link_code_companion_reg"});
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(sim::AttrText(*reg, "jid"), "15550001111@s.whatsapp.net");
  EXPECT_EQ(sim::AttrText(*reg, "stage"), "companion_hello");

  Node notification;
  {
    // The lock ends with this block, because the answer to companion_finish takes the same mutex.
    std::lock_guard<std::mutex> g(phone_mu);
    auto n = phone.EnterCode(*code);
    ASSERT_TRUE(n) << n.error().Message();
    notification = *n;
  }

  // A notification carrying another ref changes nothing.
  const Bytes secret_before = pairing->AdvSecret();
  auto cache_before = pairing->phoneLinkingCache();
  Node wrong_ref = notification;
  wrong_ref.Attrs["id"] = std::string("code-wrong-ref");
  // The ref sits two levels down: notification, then link_code_companion_reg, then its children.
  // The other children stay valid, so only the ref can be the reason for the refusal.
  for (auto& child : std::get<Nodes>(std::get<Nodes>(wrong_ref.Content)[0].Content)) {
    if (child.Tag == "link_code_pairing_ref") child.Content = Bytes{'2', '@', 'x'};
  }
  ASSERT_TRUE(h.router->Push(wrong_ref));
  EXPECT_TRUE(sim::Eventually([&] {
    return h.log->Contains("Failed to handle code pair notification: pairing ref mismatch in code pair notification");
  }));
  EXPECT_EQ(pairing->AdvSecret(), secret_before);
  // The pending pairing must survive the bad notification, since the right one pushed below still
  // depends on it.
  EXPECT_EQ(pairing->phoneLinkingCache(), cache_before);
  // Still the single companion_hello; no finish went out for the wrong ref.
  EXPECT_EQ(h.router->transcript()
                .Matching(sim::Direction::kFromClient, sim::NodeMatch{"iq", "md", "set", "link_code_companion_reg"})
                .size(),
            1u);

  // The right one: companion_finish, then pair-success checked with the derived secret.
  ASSERT_TRUE(h.router->Push(notification));
  std::optional<sim::ScannedCompanion> companion;
  ASSERT_TRUE(sim::Eventually([&] {
    std::lock_guard<std::mutex> g(phone_mu);
    companion = finished;
    return companion.has_value();
  }));
  // The phone worked out its secret on its own, so equality shows that both derivations agree.
  EXPECT_EQ(companion->adv_secret, pairing->AdvSecret());
  EXPECT_NE(companion->adv_secret, secret_before);
  ASSERT_TRUE(h.router->Push(*phone.PairSuccess(*companion, Options(), "ps-code")));
  auto success = h.events.WaitFor<events::PairSuccess>();
  ASSERT_TRUE(success);
  EXPECT_EQ(success->ID, J("5550001:7@s.whatsapp.net"));
  auto answer = h.FromClient(sim::NodeMatch{"iq", "", "result", "pair-device-sign", "ps-code"});
  ASSERT_FALSE(answer.empty());
  EXPECT_TRUE(phone.CheckPairDeviceSign(answer[0].node, *companion));
}

// What kestrel-sim --phone does with a QR text pasted into its console.
TEST_F(PairingEndToEnd, ConsolePhoneLinksPastedQRText) {
  // Replaces the answer installed by the Rig, so logins is not counted in this test.
  h.router->SetLoginAnswer(sim::PairDeviceLoginAnswer(h.clock, J("123456@lid")));
  ASSERT_TRUE(h.client->Connect());
  auto qr = h.events.WaitFor<events::QR>();
  ASSERT_TRUE(qr);
  // The input holds a blank line, a code with a carriage return at its end, the quit command and
  // one more code. The third code is used, so linking does not depend on the first ref.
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
  // No step of this test sends the 515, unlike the QR test; the simulated side has to bring about
  // the new login itself.
  EXPECT_EQ(h.router->Current()->payload().kind, sim::PayloadReport::Kind::kLogin);
  auto stored = h.container->GetDevice(Context(), J("5550001:7@s.whatsapp.net"));
  ASSERT_TRUE(stored && *stored);
  // Connect success names the LID that pair-success gave, device included: the device keeps it.
  EXPECT_EQ(h.client->Store->GetLID(), J("123456:7@lid"));
  EXPECT_FALSE(h.log->Contains("Stored LID doesn't match one in connect success"));
}

TEST_F(PairingEndToEnd, ConsolePhoneRejectsTextOfAnotherClient) {
  h.router->SetLoginAnswer(sim::PairDeviceLoginAnswer(h.clock, J("123456@lid")));
  ASSERT_TRUE(h.client->Connect());
  auto qr = h.events.WaitFor<events::QR>();
  ASSERT_TRUE(qr);
  // Same link, another noise key: the phone must not sign in a client it did not see.
  std::string text = qr->Codes[0];
  size_t noise = text.find(',') + 1;
  // Picks a letter that differs from the one there, so the key changes whatever it was. The text
  // keeps its length and its fields.
  text[noise] = text[noise] == 'A' ? 'B' : 'A';
  auto st = sim::ApproveQRText(*h.router, phone, text, Options());
  ASSERT_FALSE(st);
  // The refusal has to come before anything is pushed to the client.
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
  // The text has no newline. With the write end closed next, the reader meets the end of input
  // straight after it and must still treat it as a full line.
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
