/*
 * Wraps OpenSSL and the Signal library's curve code in functions that take byte views and return
 * keys, digests, ciphertext or an error. Key pairs, agreement, hashing, HKDF and AES-256-GCM go to
 * OpenSSL, and both GCM entry points meet in Gcm, where a flag picks the direction. Signing and
 * verifying go through the Signal library, which needs a context filled with callbacks:
 * SignalContext builds it once, and CurveSign and CurveVerify hold SignalMutex while they use it.
 * Apart from that context and its mutex, nothing here keeps state between calls.
 */
#include "tests/service/sim_crypto.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <signal/curve.h>
#include <signal/signal_protocol.h>

#include "base/format.h"

namespace kestrel::sim {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// RAND_bytes reports success as 1, while the Signal library expects 0 for success and a negative
// value for failure, so the result is translated.
int SignalRandom(uint8_t* data, size_t len, void*) { return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : -1; }
int Unsupported() { return SG_ERR_UNKNOWN; }

// One context for the process: the curve functions only need its random source.
signal_context* SignalContext() {
  // The static initializer runs once, even with several threads. A failure is kept too: if the
  // first call yields null, later calls return null and signing and verifying keep failing.
  static signal_context* ctx = [] {
    signal_context* c = nullptr;
    if (signal_context_create(&c, nullptr) != 0) return static_cast<signal_context*>(nullptr);
    signal_crypto_provider provider{};
    provider.random_func = SignalRandom;
    // The HMAC and cipher callbacks refuse with an error, so a library function that needs them
    // fails visibly. Random bytes and SHA-512 are the callbacks with a working implementation.
    provider.hmac_sha256_init_func = [](void**, const uint8_t*, size_t, void*) { return Unsupported(); };
    provider.hmac_sha256_update_func = [](void*, const uint8_t*, size_t, void*) { return Unsupported(); };
    provider.hmac_sha256_final_func = [](void*, signal_buffer**, void*) { return Unsupported(); };
    provider.hmac_sha256_cleanup_func = [](void*, void*) {};
    provider.sha512_digest_init_func = [](void** out, void*) {
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        return SG_ERR_UNKNOWN;
      }
      *out = md;
      return 0;
    };
    provider.sha512_digest_update_func = [](void* md, const uint8_t* data, size_t len, void*) {
      return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
    };
    provider.sha512_digest_final_func = [](void* md, signal_buffer** out, void*) {
      uint8_t digest[64];
      unsigned n = 0;
      if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(md), digest, &n) != 1) return SG_ERR_UNKNOWN;
      // Finishing a digest leaves the OpenSSL context unusable for further updates, so it is
      // started again in case the library hashes more data with the same context.
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(md), EVP_sha512(), nullptr);
      *out = signal_buffer_create(digest, n);
      return *out != nullptr ? 0 : SG_ERR_NOMEM;
    };
    provider.sha512_digest_cleanup_func = [](void* md, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md)); };
    provider.encrypt_func = [](signal_buffer**, int, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*,
                               size_t, void*) { return Unsupported(); };
    provider.decrypt_func = provider.encrypt_func;
    if (signal_context_set_crypto_provider(c, &provider) != 0) {
      signal_context_destroy(c);
      return static_cast<signal_context*>(nullptr);
    }
    return c;
  }();
  return ctx;
}

// CurveSign and CurveVerify lock this before they ask for the context and hold it until they
// return, so one thread at a time is inside the Signal library.
std::mutex& SignalMutex() {
  static std::mutex mu;
  return mu;
}

// Sealed data is the ciphertext followed by a 16-byte tag. The nonce is eight zero bytes and the
// counter in big-endian order: counter 258 (0x00000102) sets iv[10] to 1 and iv[11] to 2. When
// sealing, a counter must not be used twice under one key, since GCM loses its protection when a
// nonce repeats.
Result<Bytes> Gcm(bool seal, const Key32& key, uint32_t counter, ByteView input, ByteView aad) {
  uint8_t iv[12] = {0};
  iv[8] = static_cast<uint8_t>(counter >> 24);
  iv[9] = static_cast<uint8_t>(counter >> 16);
  iv[10] = static_cast<uint8_t>(counter >> 8);
  iv[11] = static_cast<uint8_t>(counter);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(Error::New("sim: cipher context"));
  // This must come before the subtraction below: an input of 10 bytes would make body wrap round
  // to a huge size_t.
  if (!seal && input.size() < 16) return Fail(Error::New("sim: ciphertext too short"));
  size_t body = seal ? input.size() : input.size() - 16;
  int ok = seal ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv)
                : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv);
  if (ok != 1) return Fail(Error::New("sim: cipher init"));
  int n = 0;
  // A null output pointer tells OpenSSL that the bytes are additional data: they are covered by
  // the tag but produce no output.
  if (!aad.empty()) {
    ok = seal ? EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()))
              : EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    if (ok != 1) return Fail(Error::New("sim: cipher aad"));
  }
  Bytes out(body + (seal ? 16 : 0));
  int written = 0;
  // An empty body skips the update and leaves written at 0. Sealing an empty plaintext therefore
  // gives just the 16-byte tag, and opening such an input gives an empty result.
  if (body > 0) {
    ok = seal ? EVP_EncryptUpdate(ctx.get(), out.data(), &n, input.data(), static_cast<int>(body))
              : EVP_DecryptUpdate(ctx.get(), out.data(), &n, input.data(), static_cast<int>(body));
    if (ok != 1) return Fail(Error::New("sim: cipher update"));
    written = n;
  }
  if (seal) {
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &n) != 1) return Fail(Error::New("sim: seal"));
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + body) != 1) {
      return Fail(Error::New("sim: tag"));
    }
    return out;
  }
  uint8_t tag[16];
  std::memcpy(tag, input.data() + body, 16);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) return Fail(Error::New("sim: tag"));
  // The final step compares the tag. The plaintext is already in out by then but has not been
  // authenticated, so it must not be returned before this check passes.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &n) != 1) return Fail(Error::New("sim: bad tag"));
  return out;
}

}  // namespace

Result<CurveKeyPair> NewCurveKeyPair() {
  CurveKeyPair kp;
  if (RAND_bytes(kp.priv.data(), 32) != 1) return Fail(Error::New("sim: random"));
  // Clamps the scalar as X25519 does: the low three bits and the top bit are cleared and bit 254
  // is set. A first byte of 0xFF becomes 0xF8; a last byte of 0x00 becomes 0x40 and 0xFF becomes
  // 0x7F. The stored bytes are then the scalar that is really used, for agreement and for signing
  // alike.
  kp.priv[0] &= 248;
  kp.priv[31] &= 127;
  kp.priv[31] |= 64;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.priv.data(), 32));
  size_t len = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), kp.pub.data(), &len) != 1) {
    return Fail(Error::New("sim: x25519 public key"));
  }
  return kp;
}

Result<Key32> CurveAgree(const Key32& priv, ByteView pub) {
  // The raw key constructor below is told to read 32 bytes whatever the view holds, so the length
  // has to be checked first.
  if (pub.size() != 32) return Fail(Error::New("sim: bad public key length"));
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32));
  if (!mine || !theirs) return Fail(Error::New("sim: x25519 keys"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  Key32 out{};
  size_t len = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    return Fail(Error::New("sim: x25519"));
  }
  return out;
}

Key32 Sha256Of(ByteView data) {
  Key32 out{};
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::array<uint8_t, 16> Md5Of(ByteView data) {
  std::array<uint8_t, 16> out{};
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

Result<std::pair<Key32, Key32>> Hkdf2(ByteView salt, ByteView ikm) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  uint8_t out[64];
  size_t len = sizeof out;
  // An empty view may hold a null pointer, so the setters get the address of this byte together
  // with a length of 0.
  static const uint8_t kEmpty = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.empty() ? &kEmpty : salt.data(), static_cast<int>(salt.size())) !=
          1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.empty() ? &kEmpty : ikm.data(), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out, &len) != 1) {
    return Fail(Error::New("sim: hkdf"));
  }
  std::pair<Key32, Key32> keys;
  // The 64 bytes are two SHA-256 output blocks of the HKDF expansion. The order of the halves
  // matters: both sides must assign first and second the same way.
  std::copy(out, out + 32, keys.first.begin());
  std::copy(out + 32, out + 64, keys.second.begin());
  return keys;
}

Result<Bytes> GcmSeal(const Key32& key, uint32_t counter, ByteView plaintext, ByteView aad) {
  return Gcm(true, key, counter, plaintext, aad);
}

Result<Bytes> GcmOpen(const Key32& key, uint32_t counter, ByteView ciphertext, ByteView aad) {
  return Gcm(false, key, counter, ciphertext, aad);
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0) RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// The signature mixes in random bytes from SignalRandom, so signing the same message twice gives
// different results. Tests can verify a signature but cannot compare it with a fixed value.
Result<std::array<uint8_t, 64>> CurveSign(const Key32& priv, ByteView message) {
  std::lock_guard<std::mutex> g(SignalMutex());
  signal_context* ctx = SignalContext();
  if (ctx == nullptr) return Fail(Error::New("sim: signal context"));
  ec_private_key* key = nullptr;
  if (curve_decode_private_point(&key, priv.data(), priv.size(), ctx) != 0) return Fail(Error::New("sim: key"));
  signal_buffer* sig = nullptr;
  int rc = curve_calculate_signature(ctx, &sig, key, message.data(), message.size());
  // The key is released before the result is looked at, so the failure path and the success path
  // both leave only the signature buffer to free.
  SIGNAL_UNREF(key);
  if (rc != 0 || sig == nullptr || signal_buffer_len(sig) != 64) {
    signal_buffer_free(sig);
    return Fail(Error::New("sim: signing failed"));
  }
  std::array<uint8_t, 64> out{};
  std::memcpy(out.data(), signal_buffer_data(sig), 64);
  signal_buffer_free(sig);
  return out;
}

bool CurveVerify(ByteView pub32, ByteView message, ByteView signature) {
  if (pub32.size() != 32) return false;
  std::lock_guard<std::mutex> g(SignalMutex());
  signal_context* ctx = SignalContext();
  if (ctx == nullptr) return false;
  uint8_t encoded[33];
  // The Signal library decodes a point from 33 bytes, a type byte and then the 32 key bytes, while
  // callers here pass the bare 32.
  encoded[0] = 0x05;
  std::memcpy(encoded + 1, pub32.data(), 32);
  ec_public_key* key = nullptr;
  if (curve_decode_point(&key, encoded, sizeof encoded, ctx) != 0) return false;
  int rc = curve_verify_signature(key, message.data(), message.size(), signature.data(), signature.size());
  SIGNAL_UNREF(key);
  // The library returns 1 for a valid signature, 0 for an invalid one and a negative value for an
  // error, so a plain test for non-zero would accept errors.
  return rc == 1;
}

}  // namespace kestrel::sim
