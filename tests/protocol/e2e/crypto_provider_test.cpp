/*
 * Calls the OpenSSL-backed callbacks of the Signal provider directly, the way the protocol library
 * would, and compares their output with known vectors. The digest callbacks share a context that
 * goes through init, update, final and cleanup in that order, while the cipher callbacks work in a
 * single call. Results arrive in a signal_buffer that the caller must free, which HexOf or a
 * SignalBufferPtr does here. The last test covers the shared library context and how its numeric
 * codes become wrapped errors.
 */
#include "protocol/e2e/crypto_provider.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "protocol/e2e/signal_handles.h"

namespace kestrel::e2e {
namespace {

// Dereferences the decoded result unchecked, so the input must be valid hex.
Bytes Hex(std::string_view s) { return *HexDecode(s); }

// Takes ownership: the buffer is freed on return, after the hex text has been built. The pointer
// must not be used or passed in again afterwards.
std::string HexOf(signal_buffer* b) {
  SignalBufferPtr holder(b);
  return HexEncode(ByteView(signal_buffer_const_data(b), signal_buffer_len(b)));
}

class ProviderTest : public ::testing::Test {
 protected:
  signal_crypto_provider p = OpenSSLCryptoProvider();
};

// The 28 bytes of data go in as 10 and then 18, so the context has to carry its state from one
// update to the next.
TEST_F(ProviderTest, HmacSha256MatchesRfc4231) {
  void* ctx = nullptr;
  std::string key = "Jefe", data = "what do ya want for nothing?";
  ASSERT_EQ(p.hmac_sha256_init_func(&ctx, reinterpret_cast<const uint8_t*>(key.data()), key.size(), nullptr), 0);
  // Fed in two pieces to exercise update.
  ASSERT_EQ(p.hmac_sha256_update_func(ctx, reinterpret_cast<const uint8_t*>(data.data()), 10, nullptr), 0);
  ASSERT_EQ(p.hmac_sha256_update_func(ctx, reinterpret_cast<const uint8_t*>(data.data()) + 10, data.size() - 10,
                                      nullptr),
            0);
  signal_buffer* out = nullptr;
  ASSERT_EQ(p.hmac_sha256_final_func(ctx, &out, nullptr), 0);
  // The context goes before the result is read; the output buffer has to stand on its own.
  p.hmac_sha256_cleanup_func(ctx, nullptr);
  EXPECT_EQ(HexOf(out), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A null key pointer with length 0 must be accepted. No update is made, so the expected value is
// the code of an empty message.
TEST_F(ProviderTest, HmacAcceptsEmptyKey) {
  void* ctx = nullptr;
  ASSERT_EQ(p.hmac_sha256_init_func(&ctx, nullptr, 0, nullptr), 0);
  signal_buffer* out = nullptr;
  ASSERT_EQ(p.hmac_sha256_final_func(ctx, &out, nullptr), 0);
  p.hmac_sha256_cleanup_func(ctx, nullptr);
  EXPECT_EQ(HexOf(out), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Final has to reset the context as well as produce the digest. If the first "abc" were still in
// it, round 1 would hash "abcabc" and differ.
TEST_F(ProviderTest, Sha512ContextIsReusableAfterFinal) {
  void* ctx = nullptr;
  ASSERT_EQ(p.sha512_digest_init_func(&ctx, nullptr), 0);
  const std::string abc = "abc";
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(p.sha512_digest_update_func(ctx, reinterpret_cast<const uint8_t*>(abc.data()), abc.size(), nullptr), 0);
    signal_buffer* out = nullptr;
    ASSERT_EQ(p.sha512_digest_final_func(ctx, &out, nullptr), 0);
    EXPECT_EQ(HexOf(out),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f")
        << "round " << round;
  }
  p.sha512_digest_cleanup_func(ctx, nullptr);
}

// A known-answer row, with all byte values in hex. The plaintext is exactly one 16-byte block,
// which fixes the ciphertext sizes checked in the test.
struct CipherCase {
  const char* name;
  int mode;
  const char* key;
  const char* iv;
  const char* plaintext;
  const char* ciphertext_prefix;  // the first block, from NIST SP 800-38A
};

class CipherTest : public ::testing::TestWithParam<CipherCase> {};

TEST_P(CipherTest, EncryptsKnownVectorAndRoundTrips) {
  const auto& c = GetParam();
  auto p = OpenSSLCryptoProvider();
  Bytes key = Hex(c.key), iv = Hex(c.iv), pt = Hex(c.plaintext);
  signal_buffer* ct = nullptr;
  ASSERT_EQ(p.encrypt_func(&ct, c.mode, key.data(), key.size(), iv.data(), iv.size(), pt.data(), pt.size(), nullptr), 0);
  // Owns the encrypt output until the test ends, also when an ASSERT returns early. The bytes are
  // copied out separately for decryption.
  SignalBufferPtr ct_holder(ct);
  Bytes ct_bytes(signal_buffer_const_data(ct), signal_buffer_const_data(ct) + signal_buffer_len(ct));
  // PKCS padding is added even to a whole block, so CBC gives 16 + 16 = 32 bytes. Counter mode has
  // no padding and keeps the 16.
  if (c.mode == SG_CIPHER_AES_CBC_PKCS5) {
    EXPECT_EQ(ct_bytes.size(), 32u);  // a full block of padding follows
  } else {
    EXPECT_EQ(ct_bytes.size(), pt.size());
  }
  // Limited to the first block, since in CBC the second one is encrypted padding that the table
  // does not list.
  EXPECT_EQ(HexEncode(ByteView(ct_bytes).first(16)), c.ciphertext_prefix);
  signal_buffer* back = nullptr;
  ASSERT_EQ(p.decrypt_func(&back, c.mode, key.data(), key.size(), iv.data(), iv.size(), ct_bytes.data(),
                           ct_bytes.size(), nullptr),
            0);
  EXPECT_EQ(HexOf(back), c.plaintext);
}

// The last argument names the instances after the name field. GoogleTest needs these to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Nist, CipherTest,
    ::testing::Values(CipherCase{"Cbc256", SG_CIPHER_AES_CBC_PKCS5,
                                 "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                                 "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a",
                                 "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
                      CipherCase{"Cbc128", SG_CIPHER_AES_CBC_PKCS5, "2b7e151628aed2a6abf7158809cf4f3c",
                                 "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a",
                                 "7649abac8119b246cee98e9b12e9197d"},
                      CipherCase{"Ctr256", SG_CIPHER_AES_CTR_NOPADDING,
                                 "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                                 "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "6bc1bee22e409f96e93d7e117393172a",
                                 "601ec313775789a5b7a7f504bbf3d228"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each encrypt call breaks one parameter: a 20-byte key, a 12-byte IV, then a mode that is neither
// CBC nor CTR. The vectors are long enough for the lengths passed.
TEST_F(ProviderTest, RejectsBadParametersAndBadPadding) {
  Bytes key(32, 1), iv(16, 2), data(16, 3);
  signal_buffer* out = nullptr;
  EXPECT_EQ(p.encrypt_func(&out, SG_CIPHER_AES_CBC_PKCS5, key.data(), 20, iv.data(), 16, data.data(), 16, nullptr),
            SG_ERR_INVAL);
  EXPECT_EQ(p.encrypt_func(&out, SG_CIPHER_AES_CBC_PKCS5, key.data(), 32, iv.data(), 12, data.data(), 16, nullptr),
            SG_ERR_INVAL);
  EXPECT_EQ(p.encrypt_func(&out, 7, key.data(), 32, iv.data(), 16, data.data(), 16, nullptr), SG_ERR_INVAL);
  // A single block of random bytes is almost never valid PKCS#7; this one ends in 0x03 0x03 ... but not three of them.
  Bytes bogus = Hex("00112233445566778899aabbccddeeff");
  // Passes 15 of the 16 bytes, which CBC cannot decrypt.
  int rc = p.decrypt_func(&out, SG_CIPHER_AES_CBC_PKCS5, key.data(), 32, iv.data(), 16, bogus.data(), 15, nullptr);
  EXPECT_LT(rc, 0);  // not a whole block
  // The refused calls leave the output pointer null, so there is nothing to free.
  EXPECT_EQ(out, nullptr);
}

// Two 64-byte fills coincide with a chance of 1 in 2^512, so equality means the buffers were not
// filled. A null pointer is fine when the length is 0.
TEST_F(ProviderTest, RandomFillsAndDiffers) {
  Bytes a(64), b(64);
  ASSERT_EQ(p.random_func(a.data(), a.size(), nullptr), 0);
  ASSERT_EQ(p.random_func(b.data(), b.size(), nullptr), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(p.random_func(nullptr, 0, nullptr), 0);
}

// Known codes are given a readable name; an unknown one such as -4242 falls back to its number.
TEST(GlobalContextTest, ExistsAndNamesCodes) {
  EXPECT_NE(GlobalSignalContext(), nullptr);
  EXPECT_EQ(SignalError("failed to process", SG_ERR_UNTRUSTED_IDENTITY).Message(), "failed to process: untrusted identity");
  EXPECT_EQ(SignalError("x", -4242).Message(), "x: signal error -4242");
  // The library's error is wrapped, so callers can tell its codes apart.
  EXPECT_TRUE(Is(SignalError("x", SG_ERR_INVALID_PROTO_BUF), SignalCodeError(SG_ERR_INVALID_PROTO_BUF)));
  EXPECT_FALSE(Is(SignalError("x", SG_ERR_INVALID_PROTO_BUF), SignalCodeError(SG_ERR_INVALID_MESSAGE)));
}

}  // namespace
}  // namespace kestrel::e2e
