#include "protocol/e2e/crypto_provider.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"

namespace kestrel::e2e {
namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs fn and turns any escaping exception into the library's generic failure.
template <class Fn>
int Guarded(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    return SG_ERR_UNKNOWN;
  }
}

int Random(uint8_t* data, size_t len, void*) {
  return Guarded([&] {
    while (len > 0) {
      int chunk = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
      if (RAND_bytes(data, chunk) != 1) return SG_ERR_UNKNOWN;
      data += chunk;
      len -= static_cast<size_t>(chunk);
    }
    return SG_SUCCESS;
  });
}

EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

int HmacInit(void** hmac_context, const uint8_t* key, size_t key_len, void*) {
  return Guarded([&] {
    if (HmacAlgorithm() == nullptr) return SG_ERR_UNKNOWN;
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(HmacAlgorithm()));
    if (!ctx) return SG_ERR_NOMEM;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    // OpenSSL refuses a null key even when it is empty.
    static const uint8_t kEmpty[1] = {0};
    if (EVP_MAC_init(ctx.get(), key_len > 0 ? key : kEmpty, key_len, params) != 1) return SG_ERR_UNKNOWN;
    *hmac_context = ctx.release();
    return SG_SUCCESS;
  });
}

int HmacUpdate(void* hmac_context, const uint8_t* data, size_t data_len, void*) {
  return Guarded([&] {
    if (data_len == 0) return SG_SUCCESS;
    return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(hmac_context), data, data_len) == 1 ? SG_SUCCESS
                                                                                        : SG_ERR_UNKNOWN;
  });
}

int HmacFinal(void* hmac_context, signal_buffer** output, void*) {
  return Guarded([&] {
    uint8_t out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(hmac_context), out, &n, sizeof(out)) != 1) return SG_ERR_UNKNOWN;
    signal_buffer* b = signal_buffer_create(out, n);
    if (b == nullptr) return SG_ERR_NOMEM;
    *output = b;
    return SG_SUCCESS;
  });
}

void HmacCleanup(void* hmac_context, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(hmac_context)); }

int Sha512Init(void** digest_context, void*) {
  return Guarded([&] {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == nullptr) return SG_ERR_NOMEM;
    if (EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) {
      EVP_MD_CTX_free(md);
      return SG_ERR_UNKNOWN;
    }
    *digest_context = md;
    return SG_SUCCESS;
  });
}

int Sha512Update(void* digest_context, const uint8_t* data, size_t len, void*) {
  return Guarded([&] {
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest_context), data, len) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
  });
}

int Sha512Final(void* digest_context, signal_buffer** output, void*) {
  return Guarded([&] {
    auto* md = static_cast<EVP_MD_CTX*>(digest_context);
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(md, out, &n) != 1) return SG_ERR_UNKNOWN;
    // The library reuses the context after a final.
    if (EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
    signal_buffer* b = signal_buffer_create(out, n);
    if (b == nullptr) return SG_ERR_NOMEM;
    *output = b;
    return SG_SUCCESS;
  });
}

void Sha512Cleanup(void* digest_context, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digest_context)); }

const EVP_CIPHER* PickCipher(int cipher, size_t key_len) {
  const bool ctr = cipher == SG_CIPHER_AES_CTR_NOPADDING;
  if (!ctr && cipher != SG_CIPHER_AES_CBC_PKCS5) return nullptr;
  switch (key_len) {
    case 16:
      return ctr ? EVP_aes_128_ctr() : EVP_aes_128_cbc();
    case 24:
      return ctr ? EVP_aes_192_ctr() : EVP_aes_192_cbc();
    case 32:
      return ctr ? EVP_aes_256_ctr() : EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

int RunCipher(bool encrypt, signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
              size_t iv_len, const uint8_t* input, size_t input_len) {
  return Guarded([&] {
    const EVP_CIPHER* evp = PickCipher(cipher, key_len);
    if (evp == nullptr || iv_len != 16 || input_len > static_cast<size_t>(INT_MAX - 32)) return SG_ERR_INVAL;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return SG_ERR_NOMEM;
    if (EVP_CipherInit_ex(ctx.get(), evp, nullptr, key, iv, encrypt ? 1 : 0) != 1) return SG_ERR_UNKNOWN;
    EVP_CIPHER_CTX_set_padding(ctx.get(), cipher == SG_CIPHER_AES_CBC_PKCS5 ? 1 : 0);
    // One spare block for the padding of an encryption.
    std::vector<uint8_t> out(input_len + 16);
    int n1 = 0, n2 = 0;
    static const uint8_t kEmpty[1] = {0};
    int ok = EVP_CipherUpdate(ctx.get(), out.data(), &n1, input_len > 0 ? input : kEmpty, static_cast<int>(input_len));
    if (ok == 1) ok = EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2);
    signal_buffer* result = ok == 1 ? signal_buffer_create(out.data(), static_cast<size_t>(n1 + n2)) : nullptr;
    OPENSSL_cleanse(out.data(), out.size());
    if (ok != 1) return SG_ERR_UNKNOWN;
    if (result == nullptr) return SG_ERR_NOMEM;
    *output = result;
    return SG_SUCCESS;
  });
}

int Encrypt(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv, size_t iv_len,
            const uint8_t* plaintext, size_t plaintext_len, void*) {
  return RunCipher(true, output, cipher, key, key_len, iv, iv_len, plaintext, plaintext_len);
}

int Decrypt(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv, size_t iv_len,
            const uint8_t* ciphertext, size_t ciphertext_len, void*) {
  return RunCipher(false, output, cipher, key, key_len, iv, iv_len, ciphertext, ciphertext_len);
}

std::recursive_mutex& ContextMutex() {
  static std::recursive_mutex mu;
  return mu;
}
void Lock(void*) { ContextMutex().lock(); }
void Unlock(void*) { ContextMutex().unlock(); }

struct ContextHolder {
  signal_context* ctx = nullptr;
  ContextHolder() {
    if (signal_context_create(&ctx, nullptr) != 0) {
      ctx = nullptr;
      return;
    }
    signal_crypto_provider provider = OpenSSLCryptoProvider();
    if (signal_context_set_crypto_provider(ctx, &provider) != 0 ||
        signal_context_set_locking_functions(ctx, Lock, Unlock) != 0) {
      signal_context_destroy(ctx);
      ctx = nullptr;
    }
  }
  ~ContextHolder() {
    if (ctx != nullptr) signal_context_destroy(ctx);
  }
};

const char* CodeName(int code) {
  switch (code) {
    case SG_ERR_NOMEM:
      return "out of memory";
    case SG_ERR_INVAL:
      return "invalid argument";
    case SG_ERR_DUPLICATE_MESSAGE:
      return "duplicate message";
    case SG_ERR_INVALID_KEY:
      return "invalid key";
    case SG_ERR_INVALID_KEY_ID:
      return "invalid key id";
    case SG_ERR_INVALID_MAC:
      return "invalid MAC";
    case SG_ERR_INVALID_MESSAGE:
      return "invalid message";
    case SG_ERR_INVALID_VERSION:
      return "invalid version";
    case SG_ERR_LEGACY_MESSAGE:
      return "legacy message";
    case SG_ERR_NO_SESSION:
      return "no session";
    case SG_ERR_STALE_KEY_EXCHANGE:
      return "stale key exchange";
    case SG_ERR_UNTRUSTED_IDENTITY:
      return "untrusted identity";
    case SG_ERR_VRF_SIG_VERIF_FAILED:
      return "signature verification failed";
    case SG_ERR_INVALID_PROTO_BUF:
      return "invalid protobuf";
    default:
      return nullptr;
  }
}

}  // namespace

signal_crypto_provider OpenSSLCryptoProvider() {
  signal_crypto_provider p{};
  p.random_func = Random;
  p.hmac_sha256_init_func = HmacInit;
  p.hmac_sha256_update_func = HmacUpdate;
  p.hmac_sha256_final_func = HmacFinal;
  p.hmac_sha256_cleanup_func = HmacCleanup;
  p.sha512_digest_init_func = Sha512Init;
  p.sha512_digest_update_func = Sha512Update;
  p.sha512_digest_final_func = Sha512Final;
  p.sha512_digest_cleanup_func = Sha512Cleanup;
  p.encrypt_func = Encrypt;
  p.decrypt_func = Decrypt;
  p.user_data = nullptr;
  return p;
}

signal_context* GlobalSignalContext() {
  static ContextHolder holder;
  return holder.ctx;
}

namespace {

class SignalCode final : public ErrorBase {
 public:
  explicit SignalCode(int code) : code_(code) {}
  std::string Message() const override {
    const char* name = CodeName(code_);
    return name != nullptr ? std::string(name) : "signal error " + std::to_string(code_);
  }
  bool Is(const Error& target) const override {
    const auto* other = dynamic_cast<const SignalCode*>(target.Get());
    return other != nullptr && other->code_ == code_;
  }

 private:
  int code_;
};

}  // namespace

Error SignalCodeError(int code) { return Error::Make<SignalCode>(code); }

Error SignalError(const char* what, int code) { return Errorf("%s: %w", what, SignalCodeError(code)); }

}  // namespace kestrel::e2e
