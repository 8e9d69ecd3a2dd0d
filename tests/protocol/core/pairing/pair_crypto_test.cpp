#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "protocol/core/pairing/adv_signature.h"
#include "protocol/core/pairing/pair_code.h"
#include "protocol/core/pairing/pair_errors.h"
#include "protocol/core/pairing/qr_data.h"
#include "store/key_pair.h"

namespace kestrel::pairing {
namespace {

TEST(QRDataTest, GoldenText) {
  store::Key32 noise{}, identity{};
  noise.fill(0x01);
  identity.fill(0xFF);
  Bytes adv(32, 0x00);
  std::string text = makeQRData(AsBytes("2@abc/def"), noise, identity, adv, "9");
  EXPECT_EQ(text,
            "https://wa.me/settings/linked_devices#2@abc/def,"
            "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=,"
            "//////////////////////////////////////////8=,"
            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=,9");
}

TEST(QRDataTest, DefaultClientTypeTable) {
  struct Case {
    int platform_type, ua_platform;
    const char* want;
  } cases[] = {{1, 14, "1"}, {2, 14, "3"}, {3, 14, "4"},  {4, 14, "5"}, {5, 14, "6"}, {6, 14, "2"},
               {16, 0, "e"}, {21, 0, "8"}, {0, 14, "9"},  {0, 24, "c"}, {0, 0, "0"},  {7, 3, "0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultQRClientType(c.platform_type, c.ua_platform), c.want) << c.platform_type << "/" << c.ua_platform;
  }
}

TEST(PairCodeTest, Base32MatchesRfc4648WithOwnAlphabet) {
  // RFC 4648 vectors, translated from the standard alphabet to ours.
  const std::string standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto translate = [&](std::string s) {
    for (char& c : s) {
      if (c != '=') c = kPairingCodeAlphabet[standard.find(c)];
    }
    return s;
  };
  struct Case {
    const char* in;
    const char* rfc;
  } cases[] = {{"", ""},           {"f", "MY======"},         {"fo", "MZXQ===="},         {"foo", "MZXW6==="},
               {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"}};
  for (const auto& c : cases) EXPECT_EQ(EncodePairingCodeBase32(AsBytes(c.in)), translate(c.rfc)) << c.in;
  EXPECT_EQ(EncodePairingCodeBase32(Bytes(5, 0x00)), "11111111");
  EXPECT_EQ(EncodePairingCodeBase32(Bytes(5, 0xFF)), "ZZZZZZZZ");
}

TEST(PairCodeTest, FiveRandomBytesGiveANineCharacterCode) {
  auto random = crypto::RandomBytes(5);
  ASSERT_TRUE(random);
  std::string code = FormatPairingCode(EncodePairingCodeBase32(*random));
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  for (size_t i = 0; i < code.size(); ++i) {
    if (i != 4) {
      EXPECT_NE(kPairingCodeAlphabet.find(code[i]), std::string_view::npos) << code;
    }
  }
}

TEST(PairCodeTest, PhoneNumberNormalization) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: error
    const Error* err;
  } cases[] = {
      {"+1 (555) 123-4567", "15551234567", nullptr},
      {"+49 30 1234567", "49301234567", nullptr},
      {"1234567", "1234567", nullptr},
      {"123456", nullptr, &kErrPhoneNumberTooShort},
      {"+1 (23) 4-56", nullptr, &kErrPhoneNumberTooShort},
      {"", nullptr, &kErrPhoneNumberTooShort},
      {"0049 30 1234567", nullptr, &kErrPhoneNumberIsNotInternational},
      {"(0) 1234567", nullptr, &kErrPhoneNumberIsNotInternational},
  };
  for (const auto& c : cases) {
    auto got = NormalizePhoneNumber(c.in);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(Is(got.error(), *c.err)) << got.error().Message();
    }
  }
  EXPECT_EQ(kErrPhoneNumberIsNotInternational.Message(),
            "international phone number required (must not start with 0)");
}

TEST(PairCodeTest, WrapUnwrapRoundTripAndLayout) {
  Bytes salt(32, 0xAA), iv(16, 0xBB);
  store::Key32 pub;
  for (size_t i = 0; i < 32; ++i) pub[i] = static_cast<uint8_t>(i * 7);
  auto wrapped = WrapEphemeralKey("ABCD1234", salt, iv, pub);
  ASSERT_TRUE(wrapped) << wrapped.error().Message();
  ASSERT_EQ(wrapped->size(), 80u);
  EXPECT_TRUE(std::equal(salt.begin(), salt.end(), wrapped->begin()));
  EXPECT_TRUE(std::equal(iv.begin(), iv.end(), wrapped->begin() + 32));
  // The cipher is AES-256-CTR under PBKDF2(code, salt).
  auto key = crypto::Pbkdf2Sha256(AsBytes("ABCD1234"), salt, 131072, 32);
  auto ct = crypto::AesCtr(*key, iv, pub);
  EXPECT_TRUE(std::equal(ct->begin(), ct->end(), wrapped->begin() + 48));

  auto back = UnwrapEphemeralKey("ABCD1234", *wrapped);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pub);

  auto short_input = UnwrapEphemeralKey("ABCD1234", ByteView(*wrapped).first(79));
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().Message(), "unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: 79");
}

// Plays the phone's half with plain primitives to check what the companion sends.
TEST(PairCodeTest, CompanionFinishMatchesThePhonesDerivation) {
  const std::string code = "QWER5678";
  store::KeyPair companion_ephemeral = store::NewKeyPair();
  store::KeyPair companion_identity = store::NewKeyPair();
  store::KeyPair phone_ephemeral = store::NewKeyPair();
  store::KeyPair phone_identity = store::NewKeyPair();

  CompanionFinishInput in;
  in.ephemeral = companion_ephemeral;
  in.linking_code = code;
  in.wrapped_primary_ephemeral = *WrapEphemeralKey(code, Bytes(32, 3), Bytes(16, 4), phone_ephemeral.Pub);
  in.primary_identity_pub.assign(phone_identity.Pub.begin(), phone_identity.Pub.end());
  in.identity = companion_identity;
  in.adv_random = Bytes(32, 0x11);
  in.bundle_salt = Bytes(32, 0x22);
  in.bundle_nonce = Bytes(12, 0x33);
  auto out = ComputeCompanionFinish(in);
  ASSERT_TRUE(out) << out.error().Message();

  ASSERT_EQ(out->wrapped_key_bundle.size(), 32u + 12u + 96u + 16u);
  ByteView wrapped(out->wrapped_key_bundle);
  auto eph_secret = crypto::X25519Agree(phone_ephemeral.Priv, companion_ephemeral.Pub);
  auto bundle_key = crypto::HkdfSha256(*eph_secret, wrapped.first(32),
                                       AsBytes("link_code_pairing_key_bundle_encryption_key"), 32);
  auto bundle = crypto::AesGcmOpen(*bundle_key, wrapped.subspan(32, 12), wrapped.subspan(44), {});
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->size(), 96u);
  EXPECT_TRUE(std::equal(companion_identity.Pub.begin(), companion_identity.Pub.end(), bundle->begin()));
  EXPECT_TRUE(std::equal(phone_identity.Pub.begin(), phone_identity.Pub.end(), bundle->begin() + 32));
  Bytes adv_random(bundle->begin() + 64, bundle->end());
  EXPECT_EQ(adv_random, in.adv_random);

  auto identity_secret = crypto::X25519Agree(phone_identity.Priv, companion_identity.Pub);
  Bytes ikm = Concat({*eph_secret, *identity_secret, adv_random});
  auto adv = crypto::HkdfSha256(ikm, {}, AsBytes("adv_secret"), 32);
  EXPECT_EQ(out->adv_secret, *adv);
}

TEST(PairCodeTest, CompanionFinishChecksLengthsFirst) {
  CompanionFinishInput in;
  in.ephemeral = store::NewKeyPair();
  in.identity = store::NewKeyPair();
  in.linking_code = "AAAAAAAA";
  in.wrapped_primary_ephemeral = Bytes(80, 1);
  in.adv_random = Bytes(32);
  in.bundle_salt = Bytes(32);
  in.bundle_nonce = Bytes(12);
  in.primary_identity_pub = Bytes(31, 9);
  auto r = ComputeCompanionFinish(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected length of primary_identity_pub: 31");
  in.primary_identity_pub = Bytes(33, 9);
  EXPECT_FALSE(ComputeCompanionFinish(in));
  in.primary_identity_pub = Bytes(32, 9);
  in.wrapped_primary_ephemeral = Bytes(12, 1);
  r = ComputeCompanionFinish(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: 12");
}

class AdvTest : public ::testing::Test {
 protected:
  store::KeyPair account = store::NewKeyPair();
  store::KeyPair device_identity = store::NewKeyPair();

  WAAdv::ADVSignedDeviceIdentity Signed(bool hosted_prefix) {
    WAAdv::ADVDeviceIdentity details;
    details.set_rawid(7);
    details.set_timestamp(1700000000);
    details.set_keyindex(3);
    WAAdv::ADVSignedDeviceIdentity signed_identity;
    signed_identity.set_details(details.SerializeAsString());
    Bytes message = hosted_prefix ? Bytes{0x06, 0x05} : Bytes{0x06, 0x00};
    message = Concat({message, AsBytes(signed_identity.details()), device_identity.Pub});
    auto sig = XEdDSASign(account.Priv, message);
    signed_identity.set_accountsignaturekey(std::string(account.Pub.begin(), account.Pub.end()));
    signed_identity.set_accountsignature(std::string(sig->begin(), sig->end()));
    return signed_identity;
  }
};

TEST_F(AdvTest, AccountSignatureTable) {
  EXPECT_TRUE(verifyAccountSignature(Signed(false), device_identity, false));
  EXPECT_FALSE(verifyAccountSignature(Signed(false), device_identity, true));
  EXPECT_TRUE(verifyAccountSignature(Signed(true), device_identity, true));
  EXPECT_FALSE(verifyAccountSignature(Signed(true), device_identity, false));
  // Signed for another device.
  EXPECT_FALSE(verifyAccountSignature(Signed(false), store::NewKeyPair(), false));

  auto bad_key = Signed(false);
  bad_key.set_accountsignaturekey(bad_key.accountsignaturekey().substr(1));
  EXPECT_FALSE(verifyAccountSignature(bad_key, device_identity, false));
  auto bad_sig = Signed(false);
  bad_sig.set_accountsignature(bad_sig.accountsignature() + "x");
  EXPECT_FALSE(verifyAccountSignature(bad_sig, device_identity, false));
  auto flipped = Signed(false);
  std::string s = flipped.accountsignature();
  s[10] ^= 1;
  flipped.set_accountsignature(s);
  EXPECT_FALSE(verifyAccountSignature(flipped, device_identity, false));
}

TEST_F(AdvTest, DeviceSignatureCoversAccountKey) {
  auto signed_identity = Signed(false);
  auto sig = generateDeviceSignature(signed_identity, device_identity);
  ASSERT_TRUE(sig);
  Bytes prefix = {0x06, 0x01};
  Bytes message = Concat({prefix, AsBytes(signed_identity.details()), device_identity.Pub,
                          AsBytes(signed_identity.accountsignaturekey())});
  EXPECT_TRUE(*store::VerifySignature(device_identity.Pub, message, *sig));
  message.back() ^= 1;
  EXPECT_FALSE(*store::VerifySignature(device_identity.Pub, message, *sig));
}

TEST_F(AdvTest, HmacTable) {
  Bytes secret(32, 0x42), other(32, 0x43);
  std::string details = Signed(false).SerializeAsString();
  struct Case {
    bool hosted_container;  // accountType in the container
    bool hosted_hmac;       // prefix used when the HMAC was made
    const Bytes* key;
    bool ok;
  } cases[] = {{false, false, &secret, true}, {true, true, &secret, true},   {true, false, &secret, false},
               {false, true, &secret, false}, {false, false, &other, false}, {true, true, &other, false}};
  for (const auto& c : cases) {
    WAAdv::ADVSignedDeviceIdentityHMAC container;
    container.set_details(details);
    if (c.hosted_container) container.set_accounttype(WAAdv::HOSTED);
    auto mac = ComputeAdvHMAC(*c.key, AsBytes(details), c.hosted_hmac);
    container.set_hmac(std::string(mac->begin(), mac->end()));
    EXPECT_EQ(CheckAdvHMAC(secret, container), c.ok) << c.hosted_container << c.hosted_hmac;
  }
  WAAdv::ADVSignedDeviceIdentityHMAC truncated;
  truncated.set_details(details);
  auto mac = ComputeAdvHMAC(secret, AsBytes(details), false);
  truncated.set_hmac(std::string(mac->begin(), mac->begin() + 31));
  EXPECT_FALSE(CheckAdvHMAC(secret, truncated));
}

}  // namespace
}  // namespace kestrel::pairing
