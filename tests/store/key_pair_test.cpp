/*
 * Checks that Curve25519 key pairs come out clamped, can be rebuilt from the private half, sign
 * prekeys, and never show up in formatted text.
 */
#include "store/key_pair.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kestrel::store {
namespace {

TEST(KeyPair, NewKeyPairIsClampedAndDerivable) {
  KeyPair kp = NewKeyPair();
  // Curve25519 clamping: the low three bits of the first byte and the top bit of the last are
  // clear, and the bit below that is set.
  EXPECT_EQ(kp.Priv[0] & 0x07, 0);
  EXPECT_EQ(kp.Priv[31] & 0x80, 0);
  EXPECT_EQ(kp.Priv[31] & 0x40, 0x40);
  auto again = NewKeyPairFromPrivateKey(kp.Priv);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kp);
  EXPECT_NE(NewKeyPair().Priv, kp.Priv);
}

TEST(KeyPair, PublicKeyMatchesKnownVector) {
  // RFC 7748 section 6.1: Alice's private and public keys.
  const Bytes priv = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
                      0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  const Key32 pub = {0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d, 0xdc, 0xb4, 0x3e, 0xf7, 0x5a,
                     0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38, 0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
  auto kp = NewKeyPairFromPrivateKey(priv);
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->Pub, pub);
  // A private key has to be 32 bytes long, so 31 are refused.
  EXPECT_FALSE(NewKeyPairFromPrivateKey(Bytes(31, 1)));
}

TEST(KeyPair, SignedPreKeyVerifiesAgainstIdentity) {
  KeyPair identity = NewKeyPair();
  auto spk = identity.CreateSignedPreKey(1);
  ASSERT_TRUE(spk);
  EXPECT_EQ(spk->KeyID, 1u);
  ASSERT_TRUE(spk->Signature.has_value());
  // The signature covers the byte 0x05 followed by the 32-byte public key, 33 bytes in all, and
  // not the bare key.
  Bytes message = {0x05};
  message.insert(message.end(), spk->KeyPair.Pub.begin(), spk->KeyPair.Pub.end());
  EXPECT_TRUE(VerifySignature(identity.Pub, message, *spk->Signature).value());
  // One flipped bit in the key part. A signature that does not match is a false value, not an
  // error.
  message[5] ^= 1;
  EXPECT_FALSE(VerifySignature(identity.Pub, message, *spk->Signature).value());
  EXPECT_FALSE(VerifySignature(NewKeyPair().Pub, message, *spk->Signature).value());
}

TEST(KeyPair, PrintsRedactedInEveryForm) {
  KeyPair kp = NewKeyPair();
  PreKey pk = NewPreKey(5);
  // %+v and %#v normally print the fields of a struct, which here would include the private key.
  for (const char* verb : {"%v", "%+v", "%#v", "%s"}) {
    EXPECT_EQ(Sprintf(verb, kp), "[redacted]") << verb;
    EXPECT_EQ(Sprintf(verb, pk), "[redacted]") << verb;
  }
}

}  // namespace
}  // namespace kestrel::store
