/*
 * Checks the crypto wrappers against published test vectors, then against round trips and bad
 * input. Vectors are written as hex and decoded by H; results are mostly encoded back to hex, so
 * that a mismatch prints readably. The vectors fix the exact output bytes, which a round trip
 * alone can't do, since a matching error in both directions would cancel out. The remaining tests
 * pin down the limits: accepted key, IV and output sizes, and which error a failure gives.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/format.h"

namespace kestrel::crypto {
namespace {

// Uses EXPECT and not ASSERT because ASSERT returns without a value and so works only in void
// functions. On bad hex the test is marked as failed and goes on with empty bytes.
Bytes H(std::string_view hex) {
  auto b = HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or(Bytes{});
}

Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }

// Both ends are included, so Range(0x00, 0x0c) has 13 bytes. The counter is an int because a
// uint8_t would wrap at 0xff and never pass the end of Range(0xb0, 0xff).
Bytes Range(int from, int to) {
  Bytes out;
  for (int i = from; i <= to; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

// N is deduced, so digests of 16, 32 and 64 bytes share this helper.
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return HexEncode(a);
}

// RFC 5869 appendix A, test cases 1-3.
TEST(HkdfTest, Rfc5869) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    size_t length;
    std::string prk, okm;
  };
  // The lengths are chosen across block borders: 42 bytes are one 32-byte block plus 10, and 82
  // are two blocks plus 18.
  const Case cases[] = {
      {"case 1", Repeat(0x0b, 22), Range(0x00, 0x0c), Range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3",
       Repeat(0x0b, 22),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prk = HkdfExtractSha256(c.salt, c.ikm);
    ASSERT_TRUE(prk.has_value()) << prk.error().Message();
    EXPECT_EQ(Hex(*prk), c.prk);
    // Expand starts from the published key and not from the computed one, so a fault in extract
    // doesn't also show up as a failure of expand.
    auto okm = HkdfExpandSha256(H(c.prk), c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << okm.error().Message();
    EXPECT_EQ(HexEncode(*okm), c.okm);
    // The combined call must give the same bytes as the two separate stages.
    auto both = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(both.has_value()) << both.error().Message();
    EXPECT_EQ(HexEncode(*both), c.okm);
  }
}

TEST(HkdfTest, OutputLengthLimits) {
  const Bytes prk = H("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // HKDF numbers its blocks with one byte, so 255 blocks of 32 bytes, 8160 in all, is the most it
  // can give. One byte more must be an error, both here and in the combined call.
  EXPECT_EQ(HkdfExpandSha256(prk, {}, 255 * 32).value().size(), 255u * 32);
  EXPECT_FALSE(HkdfExpandSha256(prk, {}, 255 * 32 + 1).has_value());
  EXPECT_FALSE(HkdfSha256(prk, {}, {}, 255 * 32 + 1).has_value());
  // Length zero is valid and gives an empty result.
  EXPECT_TRUE(HkdfSha256(prk, {}, {}, 0).value().empty());
  // A prefix of a longer output: the expansion is a stream.
  auto longer = HkdfExpandSha256(prk, {}, 64).value();
  auto shorter = HkdfExpandSha256(prk, {}, 20).value();
  // Both outputs start from the same first block, so asking for 20 bytes must give the first 20 of
  // the 64.
  EXPECT_EQ(shorter, Bytes(longer.begin(), longer.begin() + 20));
}

TEST(HkdfTest, EmptyInputKeyMaterial) {
  // HKDF-Extract(salt, "") is HMAC(salt, "").
  const Bytes salt = ToBytes("salt");
  auto prk = HkdfExtractSha256(salt, {});
  ASSERT_TRUE(prk.has_value()) << prk.error().Message();
  EXPECT_EQ(*prk, HmacSha256(salt, {}).value());
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 truncates the output).
TEST(HmacTest, Rfc4231) {
  struct Case {
    const char* name;
    Bytes key, data;
    std::string sha256, sha512;
  };
  // Cases 6 and 7 use a 131-byte key, longer than the block of SHA-256 (64) and of SHA-512 (128),
  // so both functions have to hash the key first.
  const Case cases[] = {
      {"case 1", Repeat(0x0b, 20), ToBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1"
       "702e696c203a126854"},
      {"case 2", ToBytes("Jefe"), ToBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b"
       "4b636e070a38bce737"},
      {"case 3", Repeat(0xaa, 20), Repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee894"
       "2674278859e13292fb"},
      {"case 4", Range(0x01, 0x19), Repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f"
       "2de2adebeb10a298dd"},
      {"case 6", Repeat(0xaa, 131), ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0a"
       "ec8b915a985d786598"},
      {"case 7", Repeat(0xaa, 131),
       ToBytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
               "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de044"
       "6065c97440fa8c6a58"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h256 = HmacSha256(c.key, c.data);
    ASSERT_TRUE(h256.has_value()) << h256.error().Message();
    EXPECT_EQ(Hex(*h256), c.sha256);
    auto h512 = HmacSha512(c.key, c.data);
    ASSERT_TRUE(h512.has_value()) << h512.error().Message();
    EXPECT_EQ(Hex(*h512), c.sha512);
  }
}

// An empty key and empty data are ordinary input for HMAC and must give a digest, not an error.
TEST(HmacTest, EmptyKeyAndData) {
  auto h = HmacSha256({}, {});
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(Hex(*h), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(DigestTest, Abc) {
  EXPECT_EQ(Hex(Sha256(AsBytes("abc")).value()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Hashing nothing still has a defined digest, so empty input must not be turned away.
  EXPECT_EQ(Hex(Sha256({}).value()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Md5(AsBytes("abc")).value()), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Hex(Md5({}).value()), "d41d8cd98f00b204e9800998ecf8427e");
}

// RFC 7748 sections 5.2 (scalar multiplication) and 6.1 (Diffie-Hellman).
TEST(X25519Test, Rfc7748ScalarMultiplication) {
  // The scalar also labels the case in failure output.
  struct Case {
    std::string scalar, u, out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The u-coordinate has its top bit set, which must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    // Scalars are given raw and must be clamped inside the call. The first one begins with 0xa5,
    // whose low three bits are cleared to give 0xa0; used unclamped, it would not lead to the
    // expected output.
    auto out = X25519Agree(H(c.scalar), H(c.u));
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(Hex(*out), c.out);
  }
}

TEST(X25519Test, Rfc7748DiffieHellman) {
  const Bytes alice_priv = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob_priv = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = X25519PublicFromPrivate(alice_priv);
  auto bob_pub = X25519PublicFromPrivate(bob_priv);
  ASSERT_TRUE(alice_pub.has_value() && bob_pub.has_value());
  EXPECT_EQ(Hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key. Both must reach the same
  // published secret, which catches a mistake that would still leave the two sides in agreement.
  EXPECT_EQ(Hex(X25519Agree(alice_priv, *bob_pub).value()), shared);
  EXPECT_EQ(Hex(X25519Agree(bob_priv, *alice_pub).value()), shared);
}

TEST(X25519Test, GeneratedPairsAgree) {
  auto a = GenerateX25519();
  auto b = GenerateX25519();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Two generated private keys are 256-bit random values, so an equal pair points to a broken
  // generator and not to chance.
  EXPECT_NE(a->priv, b->priv);
  // Recomputing the public half shows that the two halves of a generated pair belong together.
  EXPECT_EQ(X25519PublicFromPrivate(a->priv).value(), a->pub);
  EXPECT_EQ(X25519Agree(a->priv, b->pub).value(), X25519Agree(b->priv, a->pub).value());
}

TEST(X25519Test, RejectsBadSizesAndLowOrderPoints) {
  const Bytes priv = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes pub = H("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // One byte below and one above the required 32, so neither padding nor truncation goes
  // unnoticed.
  EXPECT_FALSE(X25519PublicFromPrivate(Bytes(31, 1)).has_value());
  EXPECT_FALSE(X25519PublicFromPrivate(Bytes(33, 1)).has_value());
  EXPECT_FALSE(X25519Agree(Bytes(31, 1), pub).has_value());
  EXPECT_FALSE(X25519Agree(priv, Bytes(33, 1)).has_value());
  // The valid private key leaves the empty public key as the only possible reason for failure.
  EXPECT_FALSE(X25519Agree(priv, {}).has_value());
  // u = 0, u = 1 and a point of order 8: every scalar gives the all-zero secret.
  for (const auto& low : {std::string(64, '0'), "01" + std::string(62, '0'),
                          std::string("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")}) {
    SCOPED_TRACE(low);
    // These points have the correct length, so the size check passes and the refusal has to come
    // from looking at the computed secret. The message check below tells the two apart.
    auto r = X25519Agree(priv, H(low));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "x25519: all-zero shared secret");
  }
}

TEST(X25519Test, KeyPairPrintsPrivateHalfRedacted) {
  auto kp = GenerateX25519().value();
  // The three verbs select different output styles, and each has to redact the private half.
  for (const char* verb : {"%v", "%+v", "%#v"}) {
    const std::string text = Sprintf(verb, kp);
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
    // The private key is formatted both plainly and in Go-like syntax, so a leak is found
    // whichever of the two forms it takes.
    EXPECT_EQ(text.find(Sprintf("%v", kp.priv)), std::string::npos) << text;
    EXPECT_EQ(text.find(Sprintf("%#v", kp.priv)), std::string::npos) << text;
  }
  EXPECT_EQ(Sprintf("%T", kp), "crypto.X25519KeyPair");
}

// Test case 16 of the original GCM paper (McGrew and Viega): AES-256, 60-byte plaintext, 20 bytes of AAD.
struct GcmVector {
  Bytes key = H("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes iv = H("cafebabefacedbaddecaf888");
  Bytes plaintext = H(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39");
  Bytes aad = H("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // The 60-byte ciphertext comes first, and the last literal is the 16-byte tag, 76 bytes
  // together. The layout of AesGcmSeal's result must match this order.
  Bytes sealed =
      H("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
        "0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b");
};

TEST(AesGcmTest, KnownAnswer) {
  GcmVector v;
  auto sealed = AesGcmSeal(v.key, v.iv, v.plaintext, v.aad);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  EXPECT_EQ(HexEncode(*sealed), HexEncode(v.sealed));
  // Opens the published bytes and not the ones just sealed, so both directions are checked
  // independently.
  auto opened = AesGcmOpen(v.key, v.iv, v.sealed, v.aad);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(*opened, v.plaintext);
}

// Each case changes one thing and must fail in the same way, with no hint about which part was
// wrong.
TEST(AesGcmTest, TamperingFailsAuthentication) {
  GcmVector v;
  struct Case {
    const char* name;
    Bytes sealed, aad;
  };
  Bytes bad_tag = v.sealed;
  // The tag is at the end, so this flips a bit of the tag; index 0 below belongs to the
  // ciphertext.
  bad_tag.back() ^= 0x01;
  Bytes bad_ct = v.sealed;
  bad_ct[0] ^= 0x80;
  Bytes bad_aad = v.aad;
  bad_aad[5] ^= 0x01;
  // "shorter than tag" has 15 bytes and "empty" has none. The length has to be checked before the
  // 16-byte tag is split off, or the subtraction would go below zero.
  const Case cases[] = {
      {"tag", bad_tag, v.aad},
      {"ciphertext", bad_ct, v.aad},
      {"aad", v.sealed, bad_aad},
      {"missing aad", v.sealed, {}},
      {"truncated", Bytes(v.sealed.begin(), v.sealed.end() - 1), v.aad},
      {"shorter than tag", Bytes(v.sealed.begin(), v.sealed.begin() + 15), v.aad},
      {"empty", {}, v.aad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AesGcmOpen(v.key, v.iv, c.sealed, c.aad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrMessageAuthFailed));
    EXPECT_EQ(r.error().Message(), "cipher: message authentication failed");
  }
}

TEST(AesGcmTest, EmptyPlaintextAndAadRoundTrip) {
  GcmVector v;
  auto sealed = AesGcmSeal(v.key, v.iv, {}, {});
  ASSERT_TRUE(sealed.has_value());
  // With no plaintext the output is the tag alone.
  EXPECT_EQ(sealed->size(), 16u);
  EXPECT_TRUE(AesGcmOpen(v.key, v.iv, *sealed, {}).value().empty());
}

TEST(AesGcmTest, LargeInputRoundTrips) {
  GcmVector v;
  // 3 << 20 is 3145728 bytes, long enough to exercise input well beyond the short vectors.
  const Bytes big = RandomBytes(3 << 20).value();
  auto sealed = AesGcmSeal(v.key, v.iv, big, v.aad).value();
  EXPECT_EQ(sealed.size(), big.size() + 16);
  EXPECT_EQ(AesGcmOpen(v.key, v.iv, sealed, v.aad).value(), big);
}

TEST(AesGcmTest, RejectsWrongKeyAndIvSizes) {
  GcmVector v;
  struct Case {
    size_t key, iv;
  };
  // Only a 32-byte key with a 12-byte IV is accepted. {16, 12} would be valid for AES-128 and {32,
  // 16} is an IV length GCM itself allows, so these show that the wrapper is stricter than the
  // algorithm.
  for (const Case c :
       {Case{16, 12}, Case{31, 12}, Case{33, 12}, Case{0, 12}, Case{32, 11}, Case{32, 16}, Case{32, 0}}) {
    SCOPED_TRACE(Sprintf("key %d iv %d", c.key, c.iv));
    const Bytes key(c.key, 1), iv(c.iv, 2);
    auto s = AesGcmSeal(key, iv, v.plaintext, v.aad);
    ASSERT_FALSE(s.has_value());
    auto o = AesGcmOpen(key, iv, v.sealed, v.aad);
    ASSERT_FALSE(o.has_value());
    // A wrong size is a mistake by the caller and must not look like tampered data, so it needs an
    // error other than the authentication one.
    EXPECT_FALSE(Is(o.error(), kErrMessageAuthFailed)) << o.error().Message();
  }
}

// Initialised before the tests run, by calling H at namespace scope. HexDecode therefore must not
// depend on dynamically initialised data of another source file, whose order is not fixed.
const Bytes kSp800Key = H("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kSp800Plain = H(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad"
    "2b417be66c3710");

// SP 800-38A F.2.5 (CBC-AES256.Encrypt); our output adds one block of PKCS#7 padding.
TEST(AesCbcTest, Sp800_38aF25) {
  const Bytes iv = H("000102030405060708090a0b0c0d0e0f");
  auto ct = AesCbcEncrypt(kSp800Key, iv, kSp800Plain);
  ASSERT_TRUE(ct.has_value()) << ct.error().Message();
  // The plaintext is 64 bytes, an exact multiple of 16, so a whole block of padding is added: 64 +
  // 16 = 80.
  ASSERT_EQ(ct->size(), 80u);
  // The published vector has no padding, so only the first four blocks can be compared with it.
  EXPECT_EQ(HexEncode(ByteView(*ct).first(64)),
            "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c3"
            "9be9fcda6c19078c6a9d1b");
  EXPECT_EQ(AesCbcDecrypt(kSp800Key, iv, *ct).value(), kSp800Plain);
}

TEST(AesCbcTest, Pkcs7RoundTrips) {
  const Bytes iv = H("000102030405060708090a0b0c0d0e0f");
  // The sizes lie on and around the block borders at 16 and 32, where padding changes between one
  // byte and a full block.
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 1000}) {
    SCOPED_TRACE(n);
    const Bytes plain = RandomBytes(n).value();
    auto ct = AesCbcEncrypt(kSp800Key, iv, plain);
    ASSERT_TRUE(ct.has_value());
    // Padding is never empty: 15 bytes give 16, 16 give 32 and 17 also give 32.
    EXPECT_EQ(ct->size(), (n / 16 + 1) * 16);
    EXPECT_EQ(AesCbcDecrypt(kSp800Key, iv, *ct).value(), plain);
  }
}

TEST(AesCbcTest, RejectsBadPaddingAndLengths) {
  const Bytes iv = H("000102030405060708090a0b0c0d0e0f");
  // Sixteen bytes of plaintext give 32 of ciphertext, and the second block is pure padding,
  // sixteen bytes of 0x10.
  const Bytes ct = AesCbcEncrypt(kSp800Key, iv, Bytes(16, 7)).value();
  // Flipping a bit of the previous block flips the same bit of the padding byte.
  Bytes bad_pad = ct;
  // Index 32 - 17 = 15 is the last byte of the first block. The final padding byte becomes 0x10 ^
  // 0x01 = 0x11, or 17, more than a block can hold.
  bad_pad[bad_pad.size() - 17] ^= 0x01;
  Bytes zero_pad = ct;
  zero_pad[zero_pad.size() - 17] ^= 0x10;  // last byte becomes 0x00
  for (const auto& bad : {bad_pad, zero_pad}) {
    auto r = AesCbcDecrypt(kSp800Key, iv, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "aes-cbc: invalid padding");
  }
  // None of these lengths is a positive multiple of 16. A cut at 16 is left out because the first
  // block alone decrypts to sixteen bytes of 0x07, which end in valid padding of seven.
  for (size_t n : {0, 1, 15, 17, 31}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(AesCbcDecrypt(kSp800Key, iv, Bytes(ct.begin(), ct.begin() + std::min(n, ct.size()))).has_value());
  }
  // CBC needs an IV of one full block, so the 12 bytes that suit GCM are refused here.
  EXPECT_FALSE(AesCbcDecrypt(kSp800Key, Bytes(12, 0), ct).has_value());
  EXPECT_FALSE(AesCbcEncrypt(kSp800Key, Bytes(12, 0), ct).has_value());
  // Keys of 16 and 24 bytes are AES sizes too, but these functions take only 32.
  EXPECT_FALSE(AesCbcEncrypt(Bytes(16, 0), iv, ct).has_value());
  EXPECT_FALSE(AesCbcDecrypt(Bytes(24, 0), iv, ct).has_value());
}

// SP 800-38A F.5.5 (CTR-AES256.Encrypt).
TEST(AesCtrTest, Sp800_38aF55) {
  // The counter ends in 0xff, so the second block already needs a carry: ...feff becomes ...ff00.
  // An increment of the last byte alone would go wrong from there on.
  const Bytes counter = H("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::string want =
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9c58db67aad"
      "a613c2dd08457941a6";
  auto ct = AesCtr(kSp800Key, counter, kSp800Plain);
  ASSERT_TRUE(ct.has_value()) << ct.error().Message();
  EXPECT_EQ(HexEncode(*ct), want);
  // CTR XORs the input with a key stream, so applying the same call again restores the plaintext.
  EXPECT_EQ(AesCtr(kSp800Key, counter, *ct).value(), kSp800Plain);
  // A partial last block takes a prefix of the key stream.
  EXPECT_EQ(HexEncode(AesCtr(kSp800Key, counter, ByteView(kSp800Plain).first(20)).value()), want.substr(0, 40));
  // No padding is added, so empty input gives empty output.
  EXPECT_TRUE(AesCtr(kSp800Key, counter, {}).value().empty());
  EXPECT_FALSE(AesCtr(kSp800Key, Bytes(12, 0), kSp800Plain).has_value());
  EXPECT_FALSE(AesCtr(Bytes(16, 0), counter, kSp800Plain).has_value());
}

// RFC 7914 section 11.
TEST(Pbkdf2Test, Rfc7914) {
  // 64 bytes are two SHA-256 blocks, so the vector also covers the step from the first block to
  // the second.
  auto dk = Pbkdf2Sha256(AsBytes("passwd"), AsBytes("salt"), 1, 64);
  ASSERT_TRUE(dk.has_value()) << dk.error().Message();
  EXPECT_EQ(HexEncode(*dk),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1"
            "e30bd509112041d3a19783");
  // An iteration count below one is refused. The negative value checks that it is not turned into
  // a huge unsigned count.
  EXPECT_FALSE(Pbkdf2Sha256(AsBytes("passwd"), AsBytes("salt"), 0, 64).has_value());
  EXPECT_FALSE(Pbkdf2Sha256(AsBytes("passwd"), AsBytes("salt"), -5, 64).has_value());
}

TEST(RandomTest, LengthAndDistinctness) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(b->size(), 32u);
  // Two equal 32-byte results would be a coincidence of 1 in 2^256, so equality means that the
  // source is repeating itself.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(RandomBytes(0).value().empty());
  EXPECT_EQ(RandomBytes(1000).value().size(), 1000u);

  std::array<uint8_t, 64> buf{};
  ASSERT_TRUE(FillRandom(buf).has_value());
  // The buffer starts as zeros, so this fails if FillRandom reports success without writing to it.
  EXPECT_NE(buf, (std::array<uint8_t, 64>{}));
}

}  // namespace
}  // namespace kestrel::crypto
