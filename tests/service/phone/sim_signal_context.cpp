/*
 * Gives the Signal library its random bytes, HMAC-SHA256, SHA-512 and AES through OpenSSL, as a
 * table of C callbacks. NewSimSignalContext creates a context and installs the table. For the
 * digests the library calls init, update, final and cleanup in that order, passing back the
 * OpenSSL context that init handed out. The callbacks keep no state of their own, report failure
 * by library error codes, and return results in newly created signal buffers.
 */
#include "tests/service/phone/sim_signal_context.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace kestrel::sim {

namespace {

// RAND_bytes reports success only with 1, so 0 and negative results both become an error.
int Random(uint8_t* data, size_t len, void*) {
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

int HmacInit(void** out, const uint8_t* key, size_t key_len, void*) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return SG_ERR_UNKNOWN;
  // The new context takes its own reference to the algorithm, so the fetched one can be released
  // at once, before the null check.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  if (ctx == nullptr) return SG_ERR_NOMEM;
  // A writable array because the OpenSSL parameter takes a non-const pointer. The length 0 passed
  // with it makes OpenSSL measure the string itself. The array must live until EVP_MAC_init has
  // read it.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const uint8_t kEmpty = 0;
  // Until this succeeds the caller has no handle to the context, so the failure path has to free
  // it here.
  if (EVP_MAC_init(ctx, key_len > 0 ? key : &kEmpty, key_len, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *out = ctx;
  return SG_SUCCESS;
}

int HmacUpdate(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx), data, len) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

int HmacFinal(void* ctx, signal_buffer** out, void*) {
  // 32 bytes is the full size of a SHA-256 result. The context stays allocated after this call and
  // is released by HmacCleanup.
  uint8_t mac[32];
  size_t n = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx), mac, &n, sizeof mac) != 1) return SG_ERR_UNKNOWN;
  *out = signal_buffer_create(mac, n);
  return *out != nullptr ? SG_SUCCESS : SG_ERR_NOMEM;
}

void HmacCleanup(void* ctx, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx)); }

int ShaInit(void** out, void*) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) {
    // Freeing null is allowed, so one branch serves both the failed allocation and the failed
    // init.
    EVP_MD_CTX_free(md);
    return SG_ERR_UNKNOWN;
  }
  *out = md;
  return SG_SUCCESS;
}

int ShaUpdate(void* md, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md), data, len) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

// The library reuses the context after final, so it starts over here.
int ShaFinal(void* md, signal_buffer** out, void*) {
  uint8_t digest[64];
  unsigned n = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(md);
  // The digest is already in the local array when the context is restarted, so the restart cannot
  // lose it. If the restart fails, the digest is dropped and the call reports an error.
  if (EVP_DigestFinal_ex(ctx, digest, &n) != 1 || EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
    return SG_ERR_UNKNOWN;
  }
  *out = signal_buffer_create(digest, n);
  return *out != nullptr ? SG_SUCCESS : SG_ERR_NOMEM;
}

void ShaCleanup(void* md, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md)); }

// Chooses by mode and by key length in bytes. Null stands for any other combination, and Crypt
// turns that into an invalid argument error.
const EVP_CIPHER* CipherFor(int cipher, size_t key_len) {
  if (cipher == SG_CIPHER_AES_CBC_PKCS5) {
    if (key_len == 16) return EVP_aes_128_cbc();
    if (key_len == 24) return EVP_aes_192_cbc();
    if (key_len == 32) return EVP_aes_256_cbc();
  } else if (cipher == SG_CIPHER_AES_CTR_NOPADDING) {
    if (key_len == 16) return EVP_aes_128_ctr();
    if (key_len == 24) return EVP_aes_192_ctr();
    if (key_len == 32) return EVP_aes_256_ctr();
  }
  return nullptr;
}

// One path for both directions, with the output handed over only after the final step has
// succeeded.
int Crypt(bool encrypt, signal_buffer** out, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
          size_t iv_len, const uint8_t* data, size_t data_len) {
  const EVP_CIPHER* c = CipherFor(cipher, key_len);
  // The IV must be one AES block in both modes: the chaining value for CBC, the starting counter
  // for CTR.
  if (c == nullptr || iv_len != 16) return SG_ERR_INVAL;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return SG_ERR_NOMEM;
  // CBC padding adds 1 to 16 bytes, so 32 bytes of input give 48 of output. One extra block is
  // therefore enough; CTR adds nothing.
  std::vector<uint8_t> buf(data_len + 16);
  int n = 0, m = 0;
  // The chain stops at the first failing step. The final step writes behind the n bytes of the
  // update, and when decrypting CBC it also checks and strips the padding, so damaged padding ends
  // up as a failure here.
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, buf.data(), &n, data, static_cast<int>(data_len)) == 1 &&
            EVP_CipherFinal_ex(ctx, buf.data() + n, &m) == 1;
  // Released before the result is looked at, so success and failure share one cleanup.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return SG_ERR_UNKNOWN;
  *out = signal_buffer_create(buf.data(), static_cast<size_t>(n + m));
  return *out != nullptr ? SG_SUCCESS : SG_ERR_NOMEM;
}

int Encrypt(signal_buffer** out, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv, size_t iv_len,
            const uint8_t* data, size_t data_len, void*) {
  return Crypt(true, out, cipher, key, key_len, iv, iv_len, data, data_len);
}

int Decrypt(signal_buffer** out, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv, size_t iv_len,
            const uint8_t* data, size_t data_len, void*) {
  return Crypt(false, out, cipher, key, key_len, iv, iv_len, data, data_len);
}

}  // namespace

Result<SimSignalContextPtr> NewSimSignalContext() {
  signal_context* raw = nullptr;
  if (signal_context_create(&raw, nullptr) != SG_SUCCESS || raw == nullptr) {
    return Fail(Error::New("sim: cannot create a signal context"));
  }
  // Owned from here on, so the error return below destroys the context too.
  SimSignalContextPtr ctx(raw);
  signal_crypto_provider provider{};
  provider.random_func = Random;
  provider.hmac_sha256_init_func = HmacInit;
  provider.hmac_sha256_update_func = HmacUpdate;
  provider.hmac_sha256_final_func = HmacFinal;
  provider.hmac_sha256_cleanup_func = HmacCleanup;
  provider.sha512_digest_init_func = ShaInit;
  provider.sha512_digest_update_func = ShaUpdate;
  provider.sha512_digest_final_func = ShaFinal;
  provider.sha512_digest_cleanup_func = ShaCleanup;
  provider.encrypt_func = Encrypt;
  provider.decrypt_func = Decrypt;
  // No locking functions are installed in the context, so it must not be used by two threads at
  // once.
  if (signal_context_set_crypto_provider(ctx.get(), &provider) != SG_SUCCESS) {
    return Fail(Error::New("sim: cannot set the signal crypto provider"));
  }
  return ctx;
}

}  // namespace kestrel::sim
