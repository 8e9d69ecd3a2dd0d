#include "protocol/core/socket/noise_handshake.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "protocol/core/socket/service_constants.h"

namespace kestrel::socket {
namespace {

TEST(NoiseHandshakeTest, ExactNameIsTheInitialHash) {
  NoiseHandshake nh;
  ASSERT_TRUE(nh.Start(kNoiseProtocolName, {}));
  auto want = crypto::Sha256(AsBytes(kNoiseProtocolName));  // Authenticate(empty) = SHA-256(name)
  ASSERT_TRUE(want);
  EXPECT_EQ(Bytes(nh.hash().begin(), nh.hash().end()), Bytes(want->begin(), want->end()));
}

TEST(NoiseHandshakeTest, CounterNonceLayout) {
  auto iv = gcmutil::CounterNonce(0x01020304);
  EXPECT_EQ(Bytes(iv.begin(), iv.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
}

// Two handshake states fed the same inputs stay in step; a failed decrypt
// leaves the hash as it was.
TEST(NoiseHandshakeTest, EncryptDecryptAndFailedDecryptKeepsHash) {
  NoiseHandshake a, b;
  ASSERT_TRUE(a.Start(kNoiseProtocolName, kConnHeader));
  ASSERT_TRUE(b.Start(kNoiseProtocolName, kConnHeader));
  Bytes secret(32, 7);
  ASSERT_TRUE(a.MixIntoKey(secret));
  ASSERT_TRUE(b.MixIntoKey(secret));
  auto ct = a.Encrypt(ToBytes("hello"));
  ASSERT_TRUE(ct);
  Bytes before(b.hash().begin(), b.hash().end());
  Bytes tampered = *ct;
  tampered[0] ^= 1;
  NoiseHandshake c = b;
  EXPECT_FALSE(c.Decrypt(tampered));
  EXPECT_EQ(Bytes(c.hash().begin(), c.hash().end()), before);
  auto pt = b.Decrypt(*ct);
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, ToBytes("hello"));
  EXPECT_EQ(Bytes(a.hash().begin(), a.hash().end()), Bytes(b.hash().begin(), b.hash().end()));
}

TEST(GcmUtilTest, PrepareRejectsWrongKeySize) {
  auto c = gcmutil::Prepare(Bytes(16, 1));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed to initialize AES cipher: crypto/aes: invalid key size 16");
  Bytes key(32, 3);
  auto iv = gcmutil::CounterNonce(5);
  auto ct = gcmutil::Encrypt(key, iv, ToBytes("data"), ToBytes("ad"));
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), 4u + gcmutil::kTagSize);
  auto pt = gcmutil::Decrypt(key, iv, *ct, ToBytes("ad"));
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, ToBytes("data"));
  EXPECT_FALSE(gcmutil::Decrypt(key, iv, *ct, ToBytes("other")));
}

}  // namespace
}  // namespace kestrel::socket
