#include "protocol/e2e/signal_keys.h"

#include <gtest/gtest.h>

#include "store/key_pair.h"

namespace kestrel::e2e {
namespace {

TEST(SignalKeysTest, PrefixRoundTrip) {
  store::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  Bytes prefixed = AddKeyPrefix(key);
  ASSERT_EQ(prefixed.size(), 33u);
  EXPECT_EQ(prefixed[0], 0x05);
  EXPECT_EQ(*StripKeyPrefix(prefixed), key);
}

TEST(SignalKeysTest, StripRejectsWrongShapes) {
  Bytes short_key(32, 5);
  EXPECT_FALSE(StripKeyPrefix(short_key));
  Bytes wrong_type(33, 0);
  wrong_type[0] = 0x06;
  EXPECT_FALSE(StripKeyPrefix(wrong_type));
  EXPECT_FALSE(DecodePublicKey(Bytes(31, 1)));
  EXPECT_FALSE(DecodePrivateKey(Bytes(33, 1)));
}

TEST(SignalKeysTest, LibraryObjectsGiveBackTheSameBytes) {
  store::KeyPair kp = store::NewKeyPair();
  auto pair = DecodeKeyPair(kp);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(*PublicKeyBytes(ec_key_pair_get_public(pair->get())), kp.Pub);
  EXPECT_EQ(*PrivateKeyBytes(ec_key_pair_get_private(pair->get())), kp.Priv);
}

TEST(SignalKeysTest, SignaturesVerifyAcrossImplementations) {
  store::KeyPair identity = store::NewKeyPair();
  Bytes message = {1, 2, 3, 4, 5};
  auto sig = CurveSign(identity.Priv, message);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(CurveVerify(identity.Pub, message, *sig));
  EXPECT_TRUE(*store::VerifySignature(identity.Pub, message, *sig));
  message[0] ^= 1;
  EXPECT_FALSE(CurveVerify(identity.Pub, message, *sig));
  EXPECT_FALSE(CurveVerify(identity.Pub, message, ByteView(*sig).first(63)));

  // The store's prekey signature is over the 33-byte prefixed key.
  auto signed_pre_key = identity.CreateSignedPreKey(1);
  ASSERT_TRUE(signed_pre_key);
  EXPECT_TRUE(CurveVerify(identity.Pub, AddKeyPrefix(signed_pre_key->KeyPair.Pub), *signed_pre_key->Signature));
}

}  // namespace
}  // namespace kestrel::e2e
