/*
 * Supplies libsignal with one shared context whose random source, SHA-512, HMAC-SHA256 and locking
 * are the callbacks defined here. The first call to StoreSignalContext builds it through
 * CreateContext, and later calls return the same pointer. Each hash or MAC runs as init, updates,
 * final and cleanup, with its state passed between the callbacks as an opaque pointer that init
 * allocates and cleanup frees. Callbacks report 0 for success and a libsignal error code
 * otherwise.
 */
#include "store/signal_context.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/crypto.h"

namespace kestrel::store {

namespace {

int Random(uint8_t* data, size_t len, void*) {
  if (len == 0) return 0;
  // RAND_bytes signals success with 1, whereas the library expects 0, so the result is translated.
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : SG_ERR_UNKNOWN;
}

// The caller's pointer is set only once the digest is ready; on failure the half-built context is
// freed here, so nothing is left for cleanup.
int Sha512Init(void** digest_context, void*) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return SG_ERR_UNKNOWN;
  }
  *digest_context = md;
  return 0;
}

int Sha512Update(void* digest_context, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest_context), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int Sha512Final(void* digest_context, signal_buffer** output, void*) {
  auto* md = static_cast<EVP_MD_CTX*>(digest_context);
  // Sized for the largest digest OpenSSL has; n receives the length actually written, 64 for
  // SHA-512.
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(md, out, &n) != 1) return SG_ERR_UNKNOWN;
  // The context is reused after a final, as the library's contract expects.
  if (EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  signal_buffer* b = signal_buffer_create(out, n);
  if (b == nullptr) return SG_ERR_NOMEM;
  *output = b;
  return 0;
}

void Sha512Cleanup(void* digest_context, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digest_context)); }

// A sender key record that holds keys skipped by later messages derives them again when it is read, which takes
// HMAC-SHA256. The inputs are a few bytes, so they are gathered and signed at the end.
struct HmacInput {
  Bytes key;
  Bytes data;
};

int HmacInit(void** hmac_context, const uint8_t* key, size_t key_len, void*) {
  try {
    auto input = std::make_unique<HmacInput>();
    // The key is copied, so the caller's pointer is not needed after init. With length 0 the
    // pointer is not read and the key stays empty.
    if (key_len > 0) input->key.assign(key, key + key_len);
    *hmac_context = input.release();
  } catch (...) {
    return SG_ERR_NOMEM;
  }
  return 0;
}

int HmacUpdate(void* hmac_context, const uint8_t* data, size_t len, void*) {
  if (len == 0) return 0;
  auto& buffered = static_cast<HmacInput*>(hmac_context)->data;
  try {
    buffered.insert(buffered.end(), data, data + len);
  } catch (...) {  // nothing may unwind through the library's C frames
    return SG_ERR_NOMEM;
  }
  return 0;
}

int HmacFinal(void* hmac_context, signal_buffer** output, void*) {
  const auto* input = static_cast<HmacInput*>(hmac_context);
  // Starts as a failure so that it can be declared outside the try block and still be read after
  // it.
  Result<crypto::Key32> mac = Fail(Error::New("no mac"));
  try {
    mac = crypto::HmacSha256(input->key, input->data);
  } catch (...) {
    return SG_ERR_NOMEM;
  }
  if (!mac) return SG_ERR_UNKNOWN;
  signal_buffer* b = signal_buffer_create(mac->data(), mac->size());
  if (b == nullptr) return SG_ERR_NOMEM;
  *output = b;
  return 0;
}

void HmacCleanup(void* hmac_context, void*) { delete static_cast<HmacInput*>(hmac_context); }

// Session ciphers are not used through this context.
int NoCipher(signal_buffer**, int, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, void*) {
  return SG_ERR_UNKNOWN;
}

// Recursive, so a thread already holding the lock can take it again without deadlocking on itself.
std::recursive_mutex& ContextMutex() {
  static std::recursive_mutex mu;
  return mu;
}
void Lock(void*) { ContextMutex().lock(); }
void Unlock(void*) { ContextMutex().unlock(); }

signal_context* CreateContext() {
  signal_context* ctx = nullptr;
  if (signal_context_create(&ctx, nullptr) != 0) return nullptr;
  signal_crypto_provider provider{};
  provider.random_func = Random;
  provider.hmac_sha256_init_func = HmacInit;
  provider.hmac_sha256_update_func = HmacUpdate;
  provider.hmac_sha256_final_func = HmacFinal;
  provider.hmac_sha256_cleanup_func = HmacCleanup;
  provider.sha512_digest_init_func = Sha512Init;
  provider.sha512_digest_update_func = Sha512Update;
  provider.sha512_digest_final_func = Sha512Final;
  provider.sha512_digest_cleanup_func = Sha512Cleanup;
  provider.encrypt_func = NoCipher;
  provider.decrypt_func = NoCipher;
  // If either registration fails, the context is destroyed, so callers get a fully configured one
  // or null.
  if (signal_context_set_crypto_provider(ctx, &provider) != 0 ||
      signal_context_set_locking_functions(ctx, Lock, Unlock) != 0) {
    signal_context_destroy(ctx);
    return nullptr;
  }
  return ctx;
}

struct ContextHolder {
  signal_context* ctx = CreateContext();
  ~ContextHolder() {
    if (ctx != nullptr) signal_context_destroy(ctx);
  }
};

}  // namespace

// Initialization of the static is thread-safe and happens once. If creation failed, this and every
// later call return null, without another attempt.
signal_context* StoreSignalContext() {
  static ContextHolder holder;
  return holder.ctx;
}

// For example, "sign" with code -12 gives "sign: signal error -12".
Error SignalError(const char* what, int code) {
  return Error::New(std::string(what) + ": signal error " + std::to_string(code));
}

}  // namespace kestrel::store
