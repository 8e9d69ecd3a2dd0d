/*
 * Runs the pairing code against a FakeHost, without a network: tests hand nodes to the handlers or
 * call Pairing directly, then read what the host recorded (sent nodes, queries, events, log lines)
 * and what its store holds. PhoneIdentity plays the phone and signs a device identity, which
 * PairSuccessNode wraps in the server's request. The shared state to watch is the device's
 * AdvSecretKey: it keys the HMAC of the pair-success, and the code flow and a rotation replace it,
 * so an identity must be built with the secret in force when it is handled. CodePairTest requests
 * a code first, since its notifications need a pending pairing.
 */
#include "protocol/core/pairing/pairing.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "fake_host.h"
#include "protocol/core/pairing/adv_signature.h"
#include "protocol/core/pairing/pair_code.h"
#include "protocol/core/pairing/pair_errors.h"

namespace kestrel::pairing {
namespace {

using binary::Node;
using binary::Nodes;

// Only for literals that parse, as the result is dereferenced unchecked.
types::JID J(std::string_view s) { return *types::ParseJID(s); }

// What the phone signs and sends, built from plain primitives.
struct PhoneIdentity {
  store::KeyPair account = store::NewKeyPair();
  // Goes into the signed details, and the client must repeat it as the key-index of its answer.
  uint32_t key_index = 3;

  // Builds three layers from the inside out: details, the signed identity around them, and the
  // container with the HMAC. The three hosted flags are independent so that a test can make the
  // layers contradict each other; a consistent hosted account has all three set, a regular one has
  // none.
  Bytes DeviceIdentityBytes(const store::Device& d, ByteView adv_secret, bool hosted_hmac, bool hosted_device,
                            bool hosted_signature_prefix, bool corrupt_signature = false) const {
    WAAdv::ADVDeviceIdentity details;
    details.set_rawid(42);
    details.set_timestamp(1700000000);
    details.set_keyindex(key_index);
    if (hosted_device) details.set_devicetype(WAAdv::HOSTED);
    WAAdv::ADVSignedDeviceIdentity signed_identity;
    // Signature and HMAC cover serialized bytes, not fields. The bytes are stored once here and
    // read back below, so that what is signed is exactly what is sent.
    signed_identity.set_details(details.SerializeAsString());
    Bytes prefix = hosted_signature_prefix ? Bytes{0x06, 0x05} : Bytes{0x06, 0x00};
    // The account signature covers a two-byte prefix, the details and the companion's public
    // identity key. The second byte is 0x05 for hosted and 0x00 for regular, so a signature of one
    // kind does not verify as the other.
    Bytes message = Concat({prefix, AsBytes(signed_identity.details()), d.IdentityKey.Pub});
    auto sig = XEdDSASign(account.Priv, message);
    std::string sig_text(sig->begin(), sig->end());
    // Flips one bit before the signature goes into the message. The HMAC is computed later over
    // the damaged bytes and still fits, so the signature check is what has to fail.
    if (corrupt_signature) sig_text[5] ^= 1;
    signed_identity.set_accountsignaturekey(std::string(account.Pub.begin(), account.Pub.end()));
    signed_identity.set_accountsignature(sig_text);
    WAAdv::ADVSignedDeviceIdentityHMAC container;
    container.set_details(signed_identity.SerializeAsString());
    if (hosted_hmac) container.set_accounttype(WAAdv::HOSTED);
    Bytes hmac_prefix = hosted_hmac ? Bytes{0x06, 0x05} : Bytes{};
    // The prefix is part of the HMAC input but is not sent; the receiver adds it according to the
    // account type. For a regular account it is empty.
    auto mac = crypto::HmacSha256(adv_secret, Concat({hmac_prefix, AsBytes(container.details())}));
    container.set_hmac(std::string(mac->begin(), mac->end()));
    std::string out = container.SerializeAsString();
    return Bytes(out.begin(), out.end());
  }
};

// The request as the server sends it, with only the identity left to the caller. The other values
// are fixed, and the tests expect them again in events, in the store and in the arguments of the
// callback.
Node PairSuccessNode(Bytes device_identity) {
  WACompanionReg::ClientPairingProps props;
  // Set to true, which is not the default, so that the event shows the properties were really
  // parsed.
  props.set_ischatdblidmigrated(true);
  std::string props_bytes = props.SerializeAsString();
  Node success{"pair-success",
               {},
               Nodes{Node{"device-identity", {}, std::move(device_identity)},
                     Node{"biz", {{"name", std::string("Acme")}}, {}},
                     Node{"device", {{"jid", J("5550001:7@s.whatsapp.net")}, {"lid", J("123456:7@lid")}}, {}},
                     Node{"platform", {{"name", std::string("android")}}, {}},
                     Node{"client-props", {}, Bytes(props_bytes.begin(), props_bytes.end())}}};
  // The id has to come back in the answer, and t is the time from which the client takes its
  // server time offset.
  return Node{"iq",
              {{"from", types::kServerJID}, {"id", std::string("req-1")}, {"type", std::string("set")},
               {"t", std::string("1700000000")}},
              Nodes{std::move(success)}};
}

class PairingTest : public ::testing::Test {
 protected:
  FakeHost host;
  // Holds on to host, so host must stay declared above it.
  Pairing pairing{host};
  PhoneIdentity phone;

  size_t StoredDevices() { return host.container->GetAllDevices(Context())->size(); }
  // Points into host.sent, so fetch it after the last step that may send something.
  const Node* LastSent() { return host.sent.empty() ? nullptr : &host.sent.back(); }
};

TEST_F(PairingTest, SixRefsGiveOneQREventInOrder) {
  Nodes refs;
  for (int i = 0; i < 6; ++i) {
    std::string ref = "ref-" + std::to_string(i);
    refs.push_back(Node{"ref", {}, Bytes(ref.begin(), ref.end())});
  }
  // These two are malformed on purpose, a ref with text instead of bytes and an unknown tag. Each
  // is skipped with a log line that names its index, 6 and 7, and the six good refs still give
  // their codes.
  refs.push_back(Node{"ref", {}, std::string("text content")});
  refs.push_back(Node{"other", {}, {}});
  Node iq{"iq", {{"from", types::kServerJID}, {"id", std::string("42")}}, Nodes{Node{"pair-device", {}, refs}}};
  pairing.handlePairDevice(Context(), iq);

  EXPECT_FALSE(host.paired);
  ASSERT_EQ(host.sent.size(), 1u);
  // The request is acknowledged with its own id before pairing goes on, and this is the one node
  // sent.
  EXPECT_EQ(host.sent[0], (Node{"iq", {{"to", types::kServerJID}, {"id", std::string("42")}, {"type", std::string("result")}}, {}}));
  auto qr = host.Events<events::QR>();
  ASSERT_EQ(qr.size(), 1u);
  ASSERT_EQ(qr[0].Codes.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const std::string& code = qr[0].Codes[i];
    // The position must be 0, so the text begins with the link, and the comma after the ref closes
    // that field.
    EXPECT_EQ(code.rfind("https://wa.me/settings/linked_devices#ref-" + std::to_string(i) + ",", 0), 0u) << code;
    EXPECT_EQ(code.substr(code.size() - 2), ",9");
  }
  // The secret travels in the QR text as Base64. That is how the phone can compute the HMAC of the
  // pair-success later.
  EXPECT_NE(qr[0].Codes[0].find(Base64Encode(host.device->AdvSecretKey)), std::string::npos);
  EXPECT_TRUE(host.memory_log->Contains("pair-device node contains unexpected child content type string at index 6"));
  EXPECT_TRUE(host.memory_log->Contains("pair-device node contains unexpected child tag other at index 7"));
}

TEST_F(PairingTest, ConfiguredClientTypeWins) {
  pairing.SetQRClientType("c");
  EXPECT_EQ(pairing.makeQRData(AsBytes("r")).back(), 'c');
  // An empty type removes the configured one. The code then falls back to the type that follows
  // from the platform: '1' for the values set next, against '9' when nothing was set.
  pairing.SetQRClientType("");
  pairing.SetPlatform(1, 14);
  EXPECT_EQ(pairing.makeQRData(AsBytes("r")).back(), '1');
}

TEST_F(PairingTest, PairSuccessStoresTheDeviceAndCountersigns) {
  // A regular account: no hosted flag, and the HMAC uses the secret that the device holds now.
  Bytes identity = phone.DeviceIdentityBytes(*host.device, host.device->AdvSecretKey, false, false, false);
  pairing.handlePairSuccess(Context(), PairSuccessNode(identity));

  auto ok = host.Events<events::PairSuccess>();
  // If pairing failed, the text of the PairError is printed, which tells more than a count of 0.
  ASSERT_EQ(ok.size(), 1u) << (host.Events<events::PairError>().empty()
                                   ? ""
                                   : host.Events<events::PairError>()[0].Error->Message());
  EXPECT_EQ(ok[0].ID, J("5550001:7@s.whatsapp.net"));
  EXPECT_EQ(ok[0].LID, J("123456:7@lid"));
  EXPECT_EQ(ok[0].BusinessName, "Acme");
  EXPECT_EQ(ok[0].Platform, "android");
  ASSERT_TRUE(ok[0].Props);
  EXPECT_TRUE(ok[0].Props->ischatdblidmigrated());
  EXPECT_TRUE(host.paired);
  // The server closes the connection after a pairing, so that close must not be taken as a fault.
  // The client does not disconnect by itself, hence the 0 below.
  EXPECT_TRUE(host.expect_disconnect);
  EXPECT_EQ(host.unified_sessions, 1);
  EXPECT_TRUE(host.server_time_offset.has_value());
  EXPECT_EQ(host.disconnects, 0);

  // Stored: ID, LID, the four-field Account, the main device's identity and the LID mapping.
  auto loaded = host.container->GetDevice(Context(), J("5550001:7@s.whatsapp.net"));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->LID, J("123456:7@lid"));
  EXPECT_EQ((*loaded)->BusinessName, "Acme");
  const auto& account = (*loaded)->Account;
  EXPECT_EQ(account.accountsignaturekey(), std::string(phone.account.Pub.begin(), phone.account.Pub.end()));
  EXPECT_EQ(account.accountsignature().size(), 64u);
  EXPECT_EQ(account.devicesignature().size(), 64u);
  EXPECT_FALSE(account.details().empty());
  // The phone's account key becomes the identity of the main device, device 0 of the LID user, so
  // 123456:7@lid gives 123456_1:0. The next line shows that another key for this address is
  // refused.
  EXPECT_TRUE(*host.device->Identities->IsTrustedIdentity(Context(), "123456_1:0", phone.account.Pub));
  EXPECT_FALSE(*host.device->Identities->IsTrustedIdentity(Context(), "123456_1:0", store::NewKeyPair().Pub));
  // Both sides of the mapping go without the device number 7.
  EXPECT_EQ(*host.device->LIDs->GetPNForLID(Context(), J("123456@lid")), J("5550001@s.whatsapp.net"));

  // The answer carries the self-signed identity without the account key.
  const Node* answer = LastSent();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Tag, "iq");
  EXPECT_EQ(binary::ValueText(answer->Attrs.at("type")), "result");
  EXPECT_EQ(binary::ValueText(answer->Attrs.at("id")), "req-1");
  EXPECT_EQ(binary::ValueText(answer->Attrs.at("to")), "s.whatsapp.net");
  const Node* di = answer->FindChildByTag({"pair-device-sign", "device-identity"});
  ASSERT_NE(di, nullptr);
  // Taken from the signed details, where PhoneIdentity put 3.
  EXPECT_EQ(binary::ValueText(di->Attrs.at("key-index")), "3");
  WAAdv::ADVSignedDeviceIdentity self_signed;
  const Bytes& content = std::get<Bytes>(di->Content);
  ASSERT_TRUE(self_signed.ParseFromArray(content.data(), static_cast<int>(content.size())));
  EXPECT_FALSE(self_signed.has_accountsignaturekey());
  // The device signature has a prefix of its own, 0x06 0x01, and covers the account key in
  // addition to the details and the companion's key. The answer omits the account key, so the
  // verifier has to bring its own copy, as done here with the phone's.
  Bytes prefix = {0x06, 0x01};
  Bytes message = Concat({prefix, AsBytes(self_signed.details()), host.device->IdentityKey.Pub, phone.account.Pub});
  EXPECT_TRUE(*store::VerifySignature(host.device->IdentityKey.Pub, message, AsBytes(self_signed.devicesignature())));
}

// What a failure must look like from outside: code and text go to the server, error is the message
// in the PairError event.
struct FailureCase {
  const char* name;
  int code;
  const char* text;
  const char* error;
};

TEST_F(PairingTest, FailureTable) {
  // A full 32 bytes, so that the value and not the length is what differs.
  Bytes other_secret(32, 0x77);
  struct Case {
    FailureCase want;
    // A function rather than ready bytes, because the identity is signed for the keys of a device
    // that exists only once the case has its own host.
    std::function<Bytes(FakeHost&, PhoneIdentity&)> identity;
    bool reject = false;
  } cases[] = {
      {{"other ADV secret", 401, "hmac-mismatch", "invalid device identity HMAC in pair success message"},
       [&](FakeHost& h, PhoneIdentity& p) { return p.DeviceIdentityBytes(*h.device, other_secret, false, false, false); }},
      {{"bad account signature", 401, "signature-mismatch", "invalid device signature in pair success message"},
       [](FakeHost& h, PhoneIdentity& p) {
         // The secret is the right one, so the HMAC passes and the code gets as far as the
         // signature.
         return p.DeviceIdentityBytes(*h.device, h.device->AdvSecretKey, false, false, false, true);
       }},
      {{"garbage", 500, "internal-error",
        "failed to parse device identity container in pair success message: proto: cannot parse invalid wire-format data"},
       [](FakeHost&, PhoneIdentity&) { return Bytes{0xFF, 0xFF, 0xFF}; }},
      {{"hosted HMAC without prefix", 401, "hmac-mismatch", "invalid device identity HMAC in pair success message"},
       [](FakeHost& h, PhoneIdentity& p) {
         // The signature is made the hosted way, but the HMAC is made as for a regular account.
         // The HMAC covers only the details, so changing the account type below leaves it as it
         // was, and the client, adding 0x06 0x05, arrives at another value.
         Bytes b = p.DeviceIdentityBytes(*h.device, h.device->AdvSecretKey, false, true, true);
         WAAdv::ADVSignedDeviceIdentityHMAC c;
         c.ParseFromArray(b.data(), static_cast<int>(b.size()));
         c.set_accounttype(WAAdv::HOSTED);  // claims hosted, HMAC made without 0x06 0x05
         std::string s = c.SerializeAsString();
         return Bytes(s.begin(), s.end());
       }},
      {{"hosted device signed as regular", 401, "signature-mismatch", "invalid device signature in pair success message"},
       [](FakeHost& h, PhoneIdentity& p) { return p.DeviceIdentityBytes(*h.device, h.device->AdvSecretKey, true, true, false); }},
      {{"pre-pair callback says no", 500, "internal-error", "local PrePairCallback rejected pairing"},
       [](FakeHost& h, PhoneIdentity& p) {
         // A valid identity, so nothing but the callback can refuse it.
         return p.DeviceIdentityBytes(*h.device, h.device->AdvSecretKey, false, false, false);
       },
       true},
  };
  for (const auto& c : cases) {
    // Own host and Pairing for each case; of the fixture only the phone is used, whose keys don't
    // change.
    FakeHost h;
    Pairing p(h);
    if (c.reject) {
      p.SetPrePairCallback([](const types::JID& jid, const std::string& platform, const std::string& biz) {
        // The callback runs before the device is stored, and must already see the values from the
        // request.
        EXPECT_EQ(jid.User, "5550001");
        EXPECT_EQ(platform, "android");
        EXPECT_EQ(biz, "Acme");
        return false;
      });
    }
    p.handlePairSuccess(Context(), PairSuccessNode(c.identity(h, phone)));
    SCOPED_TRACE(c.want.name);
    ASSERT_FALSE(h.sent.empty());
    const Node* err = h.sent.back().FindChildByTag({"error"});
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(binary::ValueText(h.sent.back().Attrs.at("type")), "error");
    // An error needs the id of the request too, or the server could not match it.
    EXPECT_EQ(binary::ValueText(h.sent.back().Attrs.at("id")), "req-1");
    EXPECT_EQ(binary::ValueText(err->Attrs.at("code")), std::to_string(c.want.code));
    EXPECT_EQ(binary::ValueText(err->Attrs.at("text")), c.want.text);
    auto errors = h.Events<events::PairError>();
    // Exactly one event for each failure, although the server is told as well.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Error->Message(), c.want.error);
    EXPECT_EQ(errors[0].ID, J("5550001:7@s.whatsapp.net"));
    EXPECT_EQ(h.disconnects, 1);
    EXPECT_TRUE(h.Events<events::PairSuccess>().empty());
    EXPECT_TRUE(h.memory_log->Contains("Failed to pair device: "));
    // Nothing of the device is left behind.
    EXPECT_EQ(h.container->GetAllDevices(Context())->size(), 0u);
    EXPECT_FALSE(h.device->ID.has_value());
  }
}

TEST_F(PairingTest, HostedAccountWithPrefixesPairs) {
  // All three hosted flags agree, the counterpart of the two contradictory cases in the table.
  Bytes identity = phone.DeviceIdentityBytes(*host.device, host.device->AdvSecretKey, true, true, true);
  pairing.handlePairSuccess(Context(), PairSuccessNode(identity));
  EXPECT_EQ(host.Events<events::PairSuccess>().size(), 1u);
}

TEST_F(PairingTest, FailedConfirmationDeletesTheDevice) {
  // With 0 the very first send fails, and for a pair-success that is the confirmation. The phone
  // then has no countersigned identity, so a device kept in the store would be linked on one side
  // only.
  host.fail_send_after = 0;
  Bytes identity = phone.DeviceIdentityBytes(*host.device, host.device->AdvSecretKey, false, false, false);
  pairing.handlePairSuccess(Context(), PairSuccessNode(identity));
  auto errors = host.Events<events::PairError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Error->Message(), "failed to send pairing confirmation: websocket not connected");
  EXPECT_EQ(StoredDevices(), 0u);
  EXPECT_FALSE(host.paired);
}

// The ref is given as bytes, the form PairPhone accepts; PairPhoneErrors shows that text is
// refused.
Result<Node> RefAnswer(const std::string& ref) {
  return Node{"iq",
              {{"type", std::string("result")}},
              Nodes{Node{"link_code_companion_reg", {}, Nodes{Node{"link_code_pairing_ref", {}, Bytes(ref.begin(), ref.end())}}}}};
}

TEST_F(PairingTest, PairPhoneSendsTheHelloAndGivesANineCharacterCode) {
  // Takes the place of the server: PairPhone sends its hello as a query and can't finish without
  // the ref in the answer.
  host.iq_answer = [](const core::InfoQuery&) { return RefAnswer("ref-xyz"); };
  auto code = pairing.PairPhone(Context(), "+1 (555) 123-4567", true, "1", "Chrome (Linux)");
  ASSERT_TRUE(code) << code.error().Message();
  ASSERT_EQ(code->size(), 9u);
  EXPECT_EQ((*code)[4], '-');
  ASSERT_EQ(host.iqs.size(), 1u);
  const auto& q = host.iqs[0];
  EXPECT_EQ(q.Namespace, "md");
  EXPECT_EQ(q.Type, "set");
  EXPECT_EQ(q.To, types::kServerJID);
  const Node& reg = std::get<Nodes>(q.Content).at(0);
  EXPECT_EQ(reg.Tag, "link_code_companion_reg");
  // Only the digits of the number are kept: +1 (555) 123-4567 becomes 15551234567.
  EXPECT_EQ(binary::ValueText(reg.Attrs.at("jid")), "15551234567@s.whatsapp.net");
  EXPECT_EQ(binary::ValueText(reg.Attrs.at("stage")), "companion_hello");
  // Follows from the true passed to PairPhone as its third argument.
  EXPECT_EQ(binary::ValueText(reg.Attrs.at("should_show_push_notification")), "true");
  const Nodes& ch = reg.GetChildren();
  ASSERT_EQ(ch.size(), 5u);
  EXPECT_EQ(ch[0].Tag, "link_code_pairing_wrapped_companion_ephemeral_pub");
  // 80 bytes are 32 of salt, 16 of initialization vector and the 32-byte wrapped key, the same
  // sizes that Notification passes to WrapEphemeralKey.
  EXPECT_EQ(std::get<Bytes>(ch[0].Content).size(), 80u);
  EXPECT_EQ(ch[1], (Node{"companion_server_auth_key_pub", {}, Bytes(host.device->NoiseKey.Pub.begin(), host.device->NoiseKey.Pub.end())}));
  EXPECT_EQ(ch[2], (Node{"companion_platform_id", {}, std::string("1")}));
  EXPECT_EQ(ch[3], (Node{"companion_platform_display", {}, std::string("Chrome (Linux)")}));
  EXPECT_EQ(ch[4], (Node{"link_code_pairing_nonce", {}, Bytes{0}}));

  auto cache = pairing.phoneLinkingCache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->pairingRef, "ref-xyz");
  // The code is shown with a dash but cached without it, and the form without the dash is the one
  // used to derive the key.
  EXPECT_EQ(cache->linkingCode, code->substr(0, 4) + code->substr(5));
  // The wrapped key opens with the code.
  auto unwrapped = UnwrapEphemeralKey(cache->linkingCode, std::get<Bytes>(ch[0].Content));
  EXPECT_EQ(*unwrapped, cache->keyPair.Pub);
}

TEST_F(PairingTest, PairPhoneErrors) {
  // The digits are 123456, too few. The next number has enough of them, 0301234567, and is refused
  // for the leading zero.
  auto short_number = pairing.PairPhone(Context(), "+1 234 56", false, "1", "x");
  ASSERT_FALSE(short_number);
  EXPECT_TRUE(Is(short_number.error(), kErrPhoneNumberTooShort));
  auto leading_zero = pairing.PairPhone(Context(), "0 30 1234567", false, "1", "x");
  ASSERT_FALSE(leading_zero);
  EXPECT_TRUE(Is(leading_zero.error(), kErrPhoneNumberIsNotInternational));
  // Both checks come before the query, so the server hears nothing of a bad number.
  EXPECT_TRUE(host.iqs.empty());

  // A well-formed answer without the expected children. The one after it has the element, but with
  // text where bytes are required.
  host.iq_answer = [](const core::InfoQuery&) { return Result<Node>(Node{"iq", {}, {}}); };
  auto missing = pairing.PairPhone(Context(), "15551234567", false, "1", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing <link_code_pairing_ref> element in code link registration response");
  host.iq_answer = [](const core::InfoQuery&) {
    return Result<Node>(Node{"iq", {}, Nodes{Node{"link_code_companion_reg", {}, Nodes{Node{"link_code_pairing_ref", {}, std::string("t")}}}}});
  };
  auto wrong_type = pairing.PairPhone(Context(), "15551234567", false, "1", "x");
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().Message(), "unexpected type string in content of link_code_pairing_ref tag");
  // A failed request leaves no pending pairing behind, so a notification that arrives later is not
  // matched against half a state.
  EXPECT_FALSE(pairing.phoneLinkingCache());
}

class CodePairTest : public PairingTest {
 protected:
  // Without the dash, as the key derivation takes it.
  std::string code;
  store::KeyPair phone_ephemeral = store::NewKeyPair();

  void SetUp() override {
    host.iq_answer = [](const core::InfoQuery&) { return RefAnswer("ref-1"); };
    auto c = pairing.PairPhone(Context(), "15551234567", false, "1", "x");
    // A fatal failure in SetUp makes gtest skip the body, so the tests can rely on a pending
    // pairing with ref-1.
    ASSERT_TRUE(c);
    code = c->substr(0, 4) + c->substr(5);
    // Drops the hello, so that the tests count only queries caused by the notification.
    host.iqs.clear();
    host.iq_answer = nullptr;
  }

  // With the defaults this is what the phone sends after the user has typed the code. Other sizes
  // cut the field or pad it with zeros, which makes a length error without touching the rest.
  Node Notification(std::string ref, size_t wrapped_size = 80, size_t identity_size = 32) {
    // Salt and initialization vector are fixed because the receiver reads them from the message;
    // only the code has to be shared.
    auto wrapped = WrapEphemeralKey(code, Bytes(32, 1), Bytes(16, 2), phone_ephemeral.Pub);
    wrapped->resize(wrapped_size, 0);
    Bytes identity(phone.account.Pub.begin(), phone.account.Pub.end());
    identity.resize(identity_size, 0);
    return Node{"notification",
                {{"type", std::string("link_code_companion_reg")}, {"from", types::kServerJID}},
                Nodes{Node{"link_code_companion_reg",
                           {},
                           Nodes{Node{"link_code_pairing_ref", {}, Bytes(ref.begin(), ref.end())},
                                 Node{"link_code_pairing_wrapped_primary_ephemeral_pub", {}, *wrapped},
                                 Node{"primary_identity_pub", {}, identity}}}}};
  }
};

TEST_F(CodePairTest, FinishDerivesTheSecretThePhoneDerives) {
  Bytes before = host.device->AdvSecretKey;
  ASSERT_TRUE(pairing.handleCodePairNotification(Context(), Notification("ref-1")));
  ASSERT_EQ(host.iqs.size(), 1u);
  const Node& reg = std::get<Nodes>(host.iqs[0].Content).at(0);
  EXPECT_EQ(binary::ValueText(reg.Attrs.at("stage")), "companion_finish");
  EXPECT_EQ(binary::ValueText(reg.Attrs.at("jid")), "15551234567@s.whatsapp.net");
  const Nodes& ch = reg.GetChildren();
  ASSERT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch[0].Tag, "link_code_pairing_wrapped_key_bundle");
  EXPECT_EQ(ch[1], (Node{"companion_identity_public", {}, Bytes(host.device->IdentityKey.Pub.begin(), host.device->IdentityKey.Pub.end())}));
  EXPECT_EQ(ch[2], (Node{"link_code_pairing_ref", {}, Bytes{'r', 'e', 'f', '-', '1'}}));

  // The phone's side: open the bundle and derive the secret.
  auto companion_ephemeral = pairing.phoneLinkingCache()->keyPair.Pub;
  // Layout of the bundle: bytes 0 to 31 are the salt, 32 to 43 the nonce, and the ciphertext with
  // its tag starts at 44.
  ByteView wrapped(std::get<Bytes>(ch[0].Content));
  auto eph = crypto::X25519Agree(phone_ephemeral.Priv, companion_ephemeral);
  auto key = crypto::HkdfSha256(*eph, wrapped.first(32), AsBytes("link_code_pairing_key_bundle_encryption_key"), 32);
  // Opening succeeds only if both sides derived the same key, so this already proves that the
  // ephemeral agreement matches.
  auto bundle = crypto::AesGcmOpen(*key, wrapped.subspan(32, 12), wrapped.subspan(44), {});
  ASSERT_TRUE(bundle);
  auto ident = crypto::X25519Agree(phone.account.Priv, host.device->IdentityKey.Pub);
  // The input order is fixed: ephemeral agreement, identity agreement, then what follows the first
  // 64 bytes of the bundle. A swap on one side would give another secret, and each later
  // pair-success would fail its HMAC.
  auto adv = crypto::HkdfSha256(Concat({*eph, *ident, ByteView(*bundle).subspan(64)}), {}, AsBytes("adv_secret"), 32);
  EXPECT_EQ(host.device->AdvSecretKey, *adv);
  EXPECT_NE(host.device->AdvSecretKey, before);

  // The pair-success that follows is checked with the new secret.
  pairing.handlePairSuccess(Context(), PairSuccessNode(phone.DeviceIdentityBytes(*host.device, *adv, false, false, false)));
  EXPECT_EQ(host.Events<events::PairSuccess>().size(), 1u);
}

TEST_F(CodePairTest, BadNotificationsChangeNothing) {
  Bytes before = host.device->AdvSecretKey;
  struct Case {
    Node node;
    const char* want;
  } cases[] = {
      {Notification("ref-2"), "pairing ref mismatch in code pair notification"},
      {Notification("ref-1", 79), "unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: 79"},
      {Notification("ref-1", 80, 31), "unexpected length of primary_identity_pub: 31"},
      {Node{"notification", {}, Nodes{}}, "missing <link_code_companion_reg> element in notification"},
      {Node{"notification", {}, Nodes{Node{"link_code_companion_reg", {}, Nodes{Node{"link_code_pairing_ref", {}, Bytes{'r', 'e', 'f', '-', '1'}}}}}},
       "missing <link_code_pairing_wrapped_primary_ephemeral_pub> element in notification"},
  };
  // All cases run against the same pending pairing. Each failure must leave it in place, or the
  // next case would report that nothing is pending instead of its own error.
  for (const auto& c : cases) {
    auto st = pairing.handleCodePairNotification(Context(), c.node);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  EXPECT_EQ(host.device->AdvSecretKey, before);
  // The checks come before the finish, so no query goes out.
  EXPECT_TRUE(host.iqs.empty());
  EXPECT_EQ(StoredDevices(), 0u);
}

TEST(CodePairWithoutRequestTest, NeedsAPendingPairing) {
  // Does not use CodePairTest, whose SetUp would already have made a pairing pending.
  FakeHost host;
  Pairing pairing(host);
  auto st = pairing.handleCodePairNotification(
      Context(), Node{"notification", {}, Nodes{Node{"link_code_companion_reg", {}, {}}}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "received code pair notification without a pending pairing");
}

TEST_F(PairingTest, RotationReplacesTheSecretInMemoryOnly) {
  // A copy, taken first because the rotation overwrites the field in place.
  Bytes old_secret = host.device->AdvSecretKey;
  pairing.rotateADVSecret();
  auto ev = host.Events<events::RotateADVSecret>();
  ASSERT_EQ(ev.size(), 1u);
  // The event gives both secrets in the Base64 form of the QR text, so a receiver can replace the
  // old one in a code it already shows.
  EXPECT_EQ(ev[0].OldSecret, Base64Encode(old_secret));
  EXPECT_EQ(ev[0].NewSecret, Base64Encode(host.device->AdvSecretKey));
  EXPECT_NE(host.device->AdvSecretKey, old_secret);
  EXPECT_EQ(host.device->AdvSecretKey.size(), 32u);
}

TEST_F(PairingTest, PasskeyContinuationAlwaysFails) {
  pairing.handlePasskeyContinuation(Context(), Node{"notification", {{"from", J("123@s.whatsapp.net")}}, {}});
  // Checked between the two calls: a sender other than the server causes a log line and no event.
  // The second call comes from the server and gets as far as the missing cache.
  EXPECT_TRUE(host.emitted.empty());
  EXPECT_TRUE(host.memory_log->Contains("Ignoring passkey continuation notification from non-server JID 123@s.whatsapp.net"));
  pairing.handlePasskeyContinuation(Context(), Node{"notification", {{"from", types::kServerJID}}, {}});
  auto ev = host.Events<events::PairPasskeyError>();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].Continuation);
  EXPECT_EQ(ev[0].Error->Message(), "received passkey continuation notification without a linking cache");
}

TEST_F(PairingTest, PasskeyPrologueWithUnparsableOptionsAndFailedFetch) {
  // Parsing fails first, and the attempt to fetch the key then fails too. The expected message
  // joins both errors, so neither hides the other.
  host.iq_answer = [](const core::InfoQuery&) -> Result<Node> { return Fail(Error::New("info query timed out")); };
  Bytes before = host.device->AdvSecretKey;
  pairing.handlePasskeyPrologue(Context(), Node{"notification", {{"from", types::kServerJID}},
                                                Nodes{Node{"passkey_request_options", {}, Nodes{}}}});
  auto ev = host.Events<events::PairPasskeyError>();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(ev[0].Continuation);
  EXPECT_EQ(ev[0].Error->Message(),
            "failed to parse passkey notification: unexpected content type []binary.Node for "
            "<passkey_request_options> node (fetching key also failed: info query timed out)");
  // A prologue that fails must not touch the secret, or codes already shown would stop working.
  EXPECT_EQ(host.device->AdvSecretKey, before);
  ASSERT_EQ(host.iqs.size(), 1u);
  // The single query is the fetch, a get, which shows that it was tried after the parse error.
  EXPECT_EQ(host.iqs[0].Type, "get");
}

}  // namespace
}  // namespace kestrel::pairing
