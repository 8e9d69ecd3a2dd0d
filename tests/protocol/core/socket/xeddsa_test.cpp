/*
 * Checks XEdDSA verification against signatures from a separate implementation, both for valid
 * ones and for inputs altered in one place.
 */
#include "protocol/core/socket/xeddsa.h"

#include <gtest/gtest.h>

#include "tests/service/sim_crypto.h"

namespace kestrel::socket {
namespace {

// Signatures come from the Signal library, so the two implementations check each other.
TEST(XEdDSATest, VerifiesSignalLibrarySignatures) {
  // Message lengths run from 0 to 273 bytes in steps of 7, so the empty message is covered, and
  // each round uses a new key.
  for (int i = 0; i < 40; ++i) {
    auto key = sim::NewCurveKeyPair();
    ASSERT_TRUE(key);
    Bytes message = sim::RandomBytes(static_cast<size_t>(i * 7));
    auto sig = sim::CurveSign(key->priv, message);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(VerifyXEdDSA(key->pub, message, *sig)) << i;
  }
}

// Each check changes one input and keeps the others valid, so a rejection can only come from that
// input.
TEST(XEdDSATest, RejectsAlteredInputs) {
  auto key = sim::NewCurveKeyPair();
  auto other = sim::NewCurveKeyPair();
  ASSERT_TRUE(key && other);
  Bytes message = ToBytes("certificate details");
  auto sig = sim::CurveSign(key->priv, message);
  ASSERT_TRUE(sig);
  Bytes bad_message = message;
  bad_message[0] ^= 1;
  Bytes bad_sig(sig->begin(), sig->end());
  bad_sig[10] ^= 1;
  Bytes flipped_sign(sig->begin(), sig->end());
  // The top bit of the last byte, tested apart from the other signature bytes.
  flipped_sign[63] ^= 0x80;
  EXPECT_FALSE(VerifyXEdDSA(key->pub, bad_message, *sig));
  EXPECT_FALSE(VerifyXEdDSA(key->pub, message, bad_sig));
  EXPECT_FALSE(VerifyXEdDSA(key->pub, message, flipped_sign));
  EXPECT_FALSE(VerifyXEdDSA(other->pub, message, *sig));
  EXPECT_FALSE(VerifyXEdDSA(ByteView(key->pub).first(31), message, *sig));
  EXPECT_FALSE(VerifyXEdDSA(key->pub, message, ByteView(*sig).first(63)));
  // Has the right length, but as a number it lies above the field prime.
  Bytes all_ones(32, 0xFF);
  EXPECT_FALSE(VerifyXEdDSA(all_ones, message, *sig));
}

}  // namespace
}  // namespace kestrel::socket
