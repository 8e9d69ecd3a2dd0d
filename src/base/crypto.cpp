/*
 * Wraps OpenSSL 3's EVP interface for AES-256 in GCM, CBC and CTR modes, X25519, HKDF, HMAC,
 * digests, PBKDF2 and random bytes, and turns OpenSSL failures into error values. The public
 * functions sit on shared helpers: ciphers go through NewCipherCtx, Update and Final in that
 * order, and the key derivation functions end in Derive. Fetched algorithm objects are shared by
 * the whole process, while a context is created anew for each operation. The other shared state is
 * OpenSSL's per-thread error queue, which is emptied when an OpenSSL call has failed, by OsslError
 * or directly.
 */
#include "base/crypto.h"

#include <algorithm>
#include <climits>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "base/format.h"
#include "base/openssl_handles.h"

namespace kestrel::crypto {

// AesGcmOpen returns this one value both for a tag mismatch and for input too short to hold a tag,
// so callers see a single kind of authentication failure.
const Error kErrMessageAuthFailed = Error::New("cipher: message authentication failed");

namespace {

using namespace ossl;

// Sizes in bytes. kKeySize serves both AES-256 keys and X25519 keys, which happen to have the same
// length.
constexpr size_t kKeySize = 32;
constexpr size_t kGcmIvSize = 12;
constexpr size_t kGcmTagSize = 16;
constexpr size_t kBlockSize = 16;
constexpr size_t kSha256Size = 32;
// HKDF numbers its output blocks with a single byte starting at 1, which limits the output to 255
// blocks of 32 bytes, or 8160 bytes.
constexpr size_t kHkdfMaxLength = 255 * kSha256Size;
// The EVP update calls count in int; larger inputs go through in pieces.
constexpr size_t kChunk = size_t{1} << 30;

// Appends OpenSSL's reason when it has one, and drains the thread's error
// queue so a stale entry cannot show up in a later, unrelated failure.
Error OsslError(std::string_view what) {
  // The newest queue entry is the one used. The reason must be looked up before the queue is
  // cleared, because the clearing discards the code.
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  if (reason != nullptr) return Errorf("%s: %s", what, reason);
  return Error::New(std::string(what));
}

// OpenSSL treats a null pointer as "not set" even with length 0, so empty
// views get a valid address.
const uint8_t* Ptr(ByteView v) {
  static const uint8_t kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}
// The OSSL_PARAM constructors and the tag control take non-const pointers even for input. The cast
// is for such inputs only; using it for a buffer OpenSSL writes to would modify the caller's const
// data.
void* MutablePtr(ByteView v) { return const_cast<uint8_t*>(Ptr(v)); }

// Fetched once: implicit fetches on every call are slow in OpenSSL 3. A
// failed fetch stays null and each call reports it.
const EVP_CIPHER* Aes256Gcm() {
  // A function-local static is initialized once even when several threads arrive together, and the
  // handle then lives until the process exits. The fetch functions below work the same way.
  static const CipherPtr c(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return c.get();
}
const EVP_CIPHER* Aes256Cbc() {
  static const CipherPtr c(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
  return c.get();
}
const EVP_CIPHER* Aes256Ctr() {
  static const CipherPtr c(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr));
  return c.get();
}
const EVP_MD* Sha256Md() {
  static const MdPtr m(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return m.get();
}
const EVP_MD* Md5Md() {
  static const MdPtr m(EVP_MD_fetch(nullptr, "MD5", nullptr));
  return m.get();
}
EVP_MAC* HmacMac() {
  static const MacPtr m(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return m.get();
}
EVP_KDF* HkdfKdf() {
  static const KdfPtr k(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  return k.get();
}
EVP_KDF* Pbkdf2Kdf() {
  static const KdfPtr k(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
  return k.get();
}

// ---- symmetric ciphers ----

Result<CipherCtxPtr> NewCipherCtx(std::string_view what, const EVP_CIPHER* cipher, ByteView key, ByteView iv,
                                  size_t iv_size, bool encrypt) {
  // EVP_CipherInit_ex2 gets bare pointers without lengths and reads as many bytes as the cipher
  // needs, so both sizes have to be checked before it runs.
  if (key.size() != kKeySize) return Fail(Errorf("%s: invalid key size %d (want %d)", what, key.size(), kKeySize));
  if (iv.size() != iv_size) return Fail(Errorf("%s: invalid iv size %d (want %d)", what, iv.size(), iv_size));
  if (cipher == nullptr) return Fail(OsslError(Sprintf("%s: cipher unavailable", what)));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OsslError(Sprintf("%s: out of memory", what)));
  // No IV length is set for GCM because 12 bytes is OpenSSL's default there. The last flag fixes
  // the direction for the life of the context.
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return Fail(OsslError(Sprintf("%s: init failed", what)));
  }
  return ctx;
}

// Runs `in` through the cipher, writing at out + *written (out is null for AAD).
bool Update(EVP_CIPHER_CTX* ctx, uint8_t* out, size_t* written, ByteView in) {
  // An empty input makes no EVP call at all, so the null data pointer of an empty output buffer is
  // never taken for the AAD case.
  for (size_t off = 0; off < in.size();) {
    // A piece of at most 2^30 bytes fits in an int. An input of 2.5 GiB goes through as 1, 1 and
    // 0.5 GiB.
    const size_t n = std::min(kChunk, in.size() - off);
    uint8_t* dst = out != nullptr ? out + *written : nullptr;
    int outl = 0;
    if (EVP_CipherUpdate(ctx, dst, &outl, in.data() + off, static_cast<int>(n)) != 1) return false;
    // Advance by what was written, not by n: a block mode can hold bytes back until a later call.
    // For AAD nothing is written and the offset stays put.
    if (out != nullptr) *written += static_cast<size_t>(outl);
    off += n;
  }
  return true;
}

// Ends the operation, and its meaning depends on the mode: CBC writes the padded last block or
// checks and strips the padding, and GCM decryption verifies the tag. Call it once, after all
// Update calls.
bool Final(EVP_CIPHER_CTX* ctx, uint8_t* out, size_t* written) {
  int outl = 0;
  if (EVP_CipherFinal_ex(ctx, out + *written, &outl) != 1) return false;
  *written += static_cast<size_t>(outl);
  return true;
}

// ---- MAC, digest, KDF ----

template <size_t N>
Result<std::array<uint8_t, N>> HmacWith(std::string_view what, const char* digest, ByteView key, ByteView data) {
  // The digest is passed by name because the MAC takes it as a parameter. N must be that digest's
  // output size: 32 for SHA256, 64 for SHA512.
  EVP_MAC* mac = HmacMac();
  if (mac == nullptr) return Fail(OsslError(Sprintf("%s: mac unavailable", what)));
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return Fail(OsslError(Sprintf("%s: out of memory", what)));
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  std::array<uint8_t, N> out{};
  size_t outl = 0;
  // Short-circuiting keeps the order init, update, final and stops at the first failure. N is also
  // passed as the capacity of out, so the MAC cannot write past it.
  if (EVP_MAC_init(ctx.get(), Ptr(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), Ptr(data), data.size()) != 1 || EVP_MAC_final(ctx.get(), out.data(), &outl, N) != 1) {
    return Fail(OsslError(Sprintf("%s: failed", what)));
  }
  if (outl != N) return Fail(Errorf("%s: unexpected output size %d", what, outl));
  return out;
}

// EVP_Digest is not told how large the output buffer is, so N must be the real size of md: 32 for
// SHA-256, 16 for MD5.
template <size_t N>
Result<std::array<uint8_t, N>> DigestWith(std::string_view what, const EVP_MD* md, ByteView data) {
  if (md == nullptr) return Fail(OsslError(Sprintf("%s: digest unavailable", what)));
  std::array<uint8_t, N> out{};
  unsigned int outl = 0;
  if (EVP_Digest(Ptr(data), data.size(), out.data(), &outl, md, nullptr) != 1) {
    return Fail(OsslError(Sprintf("%s: failed", what)));
  }
  if (outl != N) return Fail(Errorf("%s: unexpected output size %d", what, outl));
  return out;
}

// Fills the whole of out; its size is the requested output length. The params hold pointers, so
// the caller must keep the values they refer to alive until this returns.
Status Derive(std::string_view what, EVP_KDF* kdf, const OSSL_PARAM* params, std::span<uint8_t> out) {
  if (kdf == nullptr) return Fail(OsslError(Sprintf("%s: kdf unavailable", what)));
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return Fail(OsslError(Sprintf("%s: out of memory", what)));
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return Fail(OsslError(Sprintf("%s: derivation failed", what)));
  }
  return Ok();
}

// One routine for the extract, expand and combined modes. The meaning of key follows the mode:
// input key material when extracting, the pseudorandom key when only expanding.
Status Hkdf(std::string_view what, int mode, ByteView key, ByteView salt, ByteView info, std::span<uint8_t> out) {
  // Room for the five possible parameters and the terminator. Adding another parameter means
  // enlarging this array.
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, MutablePtr(key), key.size());
  // An absent salt is HashLen zero bytes, which is what an empty one means.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, MutablePtr(salt), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, MutablePtr(info), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  return Derive(what, HkdfKdf(), params, out);
}

// Called before the output is allocated, so an absurd length fails here rather than in the
// allocation. 8160 passes and 8161 is refused.
Status CheckHkdfLength(size_t length) {
  if (length > kHkdfMaxLength) {
    return Fail(Errorf("hkdf: invalid output length %d (max %d)", length, kHkdfMaxLength));
  }
  return Ok();
}

// ---- X25519 ----

Result<PkeyPtr> X25519Private(std::string_view what, ByteView priv) {
  if (priv.size() != kKeySize) {
    return Fail(Errorf("%s: invalid private key size %d (want %d)", what, priv.size(), kKeySize));
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, priv.data(), priv.size()));
  if (!key) return Fail(OsslError(Sprintf("%s: invalid private key", what)));
  return key;
}

// len goes in as the buffer's capacity and comes back as the bytes written, so both the return
// code and the length are checked.
Result<Key32> RawPublic(std::string_view what, const EVP_PKEY* key) {
  Key32 pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != pub.size()) {
    return Fail(OsslError(Sprintf("%s: cannot read public key", what)));
  }
  return pub;
}

}  // namespace

// kp.priv is not read here at all, so printing or logging a pair cannot reveal the private key.
void FormatTo(std::string& out, const X25519KeyPair& kp, const FormatSpec& spec) {
  FieldWriter(out, spec, X25519KeyPair::kTypeName).Field("Priv", Redacted{}).Field("Pub", kp.pub).Done();
}

// Both halves are read back from the same key object, so they always belong together.
Result<X25519KeyPair> GenerateX25519() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return Fail(OsslError("x25519: key generation failed"));
  X25519KeyPair kp{};
  size_t len = kp.priv.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), kp.priv.data(), &len) != 1 || len != kp.priv.size()) {
    return Fail(OsslError("x25519: cannot read private key"));
  }
  auto pub = RawPublic("x25519", key.get());
  if (!pub) return Fail(pub.error());
  kp.pub = *pub;
  return kp;
}

// Importing the raw private key makes OpenSSL compute the matching public key, which is then just
// read out.
Result<Key32> X25519PublicFromPrivate(ByteView priv) {
  auto key = X25519Private("x25519", priv);
  if (!key) return Fail(key.error());
  return RawPublic("x25519", key->get());
}

// Both keys are imported from raw bytes and checked for size first. The two sides get the same
// secret when each passes its own private key and the other's public key.
Result<Key32> X25519Agree(ByteView priv, ByteView peer_pub) {
  auto key = X25519Private("x25519", priv);
  if (!key) return Fail(key.error());
  if (peer_pub.size() != kKeySize) {
    return Fail(Errorf("x25519: invalid public key size %d (want %d)", peer_pub.size(), kKeySize));
  }
  PkeyPtr peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_pub.data(), peer_pub.size()));
  if (!peer) return Fail(OsslError("x25519: invalid public key"));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!ctx) return Fail(OsslError("x25519: out of memory"));
  Key32 shared{};
  size_t len = shared.size();
  // The context is built from our private key. It must be initialized for derivation before the
  // peer key can be set, and both must be done before EVP_PKEY_derive.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return Fail(OsslError("x25519: key agreement failed"));
  }
  // With both keys set, OpenSSL's derive fails only on the all-zero result
  // (RFC 7748 section 6.1); the explicit check keeps the guarantee whatever
  // the library version does.
  static const Key32 kZero{};
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so the comparison tells nothing
  // about the secret through its timing.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size() ||
      CRYPTO_memcmp(shared.data(), kZero.data(), shared.size()) == 0) {
    // The error below is made without OsslError, so the queue has to be drained by hand.
    ERR_clear_error();
    return Fail(Error::New("x25519: all-zero shared secret"));
  }
  return shared;
}

// Note the argument order: Hkdf takes the key first and the salt second. The output is exactly one
// SHA-256 value, so no length check is needed.
Result<Key32> HkdfExtractSha256(ByteView salt, ByteView ikm) {
  Key32 prk{};
  auto st = Hkdf("hkdf: extract", EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk);
  if (!st) return Fail(st.error());
  return prk;
}

// prk is normally the result of HkdfExtractSha256. There is no salt in this step, so an empty one
// is passed and Hkdf leaves that parameter out.
Result<Bytes> HkdfExpandSha256(ByteView prk, ByteView info, size_t length) {
  if (auto st = CheckHkdfLength(length); !st) return Fail(st.error());
  Bytes out(length);
  // A request for zero bytes succeeds with an empty result and never reaches OpenSSL.
  if (length == 0) return out;
  auto st = Hkdf("hkdf: expand", EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
  if (!st) return Fail(st.error());
  return out;
}

// Gives the same bytes as HkdfExtractSha256 followed by HkdfExpandSha256, in a single derivation.
Result<Bytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  if (auto st = CheckHkdfLength(length); !st) return Fail(st.error());
  Bytes out(length);
  if (length == 0) return out;
  auto st = Hkdf("hkdf", EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info, out);
  if (!st) return Fail(st.error());
  return out;
}

Result<Key32> HmacSha256(ByteView key, ByteView data) { return HmacWith<32>("hmac-sha256", "SHA256", key, data); }

Result<std::array<uint8_t, 64>> HmacSha512(ByteView key, ByteView data) {
  return HmacWith<64>("hmac-sha512", "SHA512", key, data);
}

Result<Key32> Sha256(ByteView data) { return DigestWith<32>("sha256", Sha256Md(), data); }

Result<std::array<uint8_t, 16>> Md5(ByteView data) { return DigestWith<16>("md5", Md5Md(), data); }

// The caller supplies the IV and must never use one twice with the same key, as GCM loses both
// secrecy and authenticity then. The aad is authenticated but is not part of the output.
Result<Bytes> AesGcmSeal(ByteView key, ByteView iv, ByteView plaintext, ByteView aad) {
  auto ctx = NewCipherCtx("aes-gcm", Aes256Gcm(), key, iv, kGcmIvSize, true);
  if (!ctx) return Fail(ctx.error());
  Bytes out(plaintext.size() + kGcmTagSize);
  size_t n = 0;
  // The order is fixed: AAD, plaintext, Final, and only then the tag, which does not exist
  // earlier. GCM output is as long as its input, so n equals the plaintext size and the tag lands
  // right behind the ciphertext.
  if (!Update(ctx->get(), nullptr, &n, aad) || !Update(ctx->get(), out.data(), &n, plaintext) ||
      !Final(ctx->get(), out.data(), &n) || n != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, kGcmTagSize, out.data() + n) != 1) {
    return Fail(OsslError("aes-gcm: encryption failed"));
  }
  return out;
}

// Reverses AesGcmSeal and needs the same key, IV and aad. Key and IV sizes are checked first, so a
// wrong size is reported as such and not as an authentication failure.
Result<Bytes> AesGcmOpen(ByteView key, ByteView iv, ByteView ciphertext_and_tag, ByteView aad) {
  auto ctx = NewCipherCtx("aes-gcm", Aes256Gcm(), key, iv, kGcmIvSize, false);
  if (!ctx) return Fail(ctx.error());
  // This guard also keeps the subtraction below from wrapping around. Exactly 16 bytes is legal: a
  // tag over an empty plaintext.
  if (ciphertext_and_tag.size() < kGcmTagSize) return Fail(kErrMessageAuthFailed);
  const ByteView body = ciphertext_and_tag.first(ciphertext_and_tag.size() - kGcmTagSize);
  const ByteView tag = ciphertext_and_tag.last(kGcmTagSize);
  Bytes out(body.size());
  size_t n = 0;
  // The expected tag must be set before Final, which does the comparison. Until then the bytes in
  // out are unverified and must not leave this function.
  if (!Update(ctx->get(), nullptr, &n, aad) || !Update(ctx->get(), out.data(), &n, body) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG, kGcmTagSize, MutablePtr(tag)) != 1) {
    return Fail(OsslError("aes-gcm: decryption failed"));
  }
  if (!Final(ctx->get(), out.data(), &n)) {
    // Unauthenticated plaintext must not linger in freed memory.
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    return Fail(kErrMessageAuthFailed);
  }
  return out;
}

Result<Bytes> AesCbcEncrypt(ByteView key, ByteView iv, ByteView plaintext) {
  auto ctx = NewCipherCtx("aes-cbc", Aes256Cbc(), key, iv, kBlockSize, true);
  if (!ctx) return Fail(ctx.error());
  // PKCS#7 always adds 1 to 16 bytes: 5 bytes of plaintext give 5 + 16 - 5 = 16, and 16 bytes give
  // 16 + 16 - 0 = 32.
  Bytes out(plaintext.size() + kBlockSize - plaintext.size() % kBlockSize);
  size_t n = 0;
  if (!Update(ctx->get(), out.data(), &n, plaintext) || !Final(ctx->get(), out.data(), &n) || n != out.size()) {
    return Fail(OsslError("aes-cbc: encryption failed"));
  }
  return out;
}

Result<Bytes> AesCbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  auto ctx = NewCipherCtx("aes-cbc", Aes256Cbc(), key, iv, kBlockSize, false);
  if (!ctx) return Fail(ctx.error());
  // Padding makes even an empty plaintext one full block, so an empty ciphertext cannot come from
  // AesCbcEncrypt.
  if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0) {
    return Fail(
        Errorf("aes-cbc: ciphertext length %d is not a positive multiple of %d", ciphertext.size(), kBlockSize));
  }
  Bytes out(ciphertext.size());
  size_t n = 0;
  if (!Update(ctx->get(), out.data(), &n, ciphertext)) return Fail(OsslError("aes-cbc: decryption failed"));
  if (!Final(ctx->get(), out.data(), &n)) {
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    return Fail(Error::New("aes-cbc: invalid padding"));
  }
  // Drops the space the padding took: a 32-byte ciphertext leaves between 16 and 31 bytes.
  out.resize(n);
  return out;
}

// CTR XORs the data with a keystream, so the encrypt direction serves both ways and the output is
// as long as the input. A counter block must not be reused under one key for different data.
Result<Bytes> AesCtr(ByteView key, ByteView iv, ByteView data) {
  auto ctx = NewCipherCtx("aes-ctr", Aes256Ctr(), key, iv, kBlockSize, true);
  if (!ctx) return Fail(ctx.error());
  Bytes out(data.size());
  size_t n = 0;
  if (!Update(ctx->get(), out.data(), &n, data) || !Final(ctx->get(), out.data(), &n) || n != out.size()) {
    return Fail(OsslError("aes-ctr: failed"));
  }
  return out;
}

Result<Bytes> Pbkdf2Sha256(ByteView password, ByteView salt, int iterations, size_t length) {
  if (iterations < 1) return Fail(Errorf("pbkdf2: invalid iteration count %d", iterations));
  Bytes out(length);
  if (length == 0) return out;
  // iter and pkcs5 are passed by address, so they must stay in scope until Derive has returned.
  uint64_t iter = static_cast<uint64_t>(iterations);
  // 1 turns off the SP 800-132 minimums (1000 rounds, 16-byte salt): callers
  // pick their own parameters.
  int pkcs5 = 1;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, MutablePtr(password), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, MutablePtr(salt), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  auto st = Derive("pbkdf2", Pbkdf2Kdf(), params, out);
  if (!st) return Fail(st.error());
  return out;
}

// RAND_bytes counts in int, hence the pieces. If a later piece fails, earlier ones are already
// filled, so the buffer must not be used after an error.
Status FillRandom(std::span<uint8_t> out) {
  for (size_t off = 0; off < out.size();) {
    const size_t n = std::min(kChunk, out.size() - off);
    if (RAND_bytes(out.data() + off, static_cast<int>(n)) != 1) return Fail(OsslError("random: source failed"));
    off += n;
  }
  return Ok();
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  auto st = FillRandom(out);
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace kestrel::crypto
