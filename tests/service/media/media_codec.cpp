#include "tests/service/media/media_codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

#include "base/format.h"

namespace kestrel::sim {
namespace {

struct Keys {
  uint8_t iv[16];
  uint8_t cipher[32];
  uint8_t mac[32];
};

Result<Keys> Expand(ByteView media_key, std::string_view info) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  uint8_t out[112];
  size_t len = sizeof out;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), media_key.data(), static_cast<int>(media_key.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const uint8_t*>(info.data()),
                                  static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out, &len) != 1 || len != sizeof out) {
    return Fail(Error::New("sim: HKDF failed"));
  }
  Keys k;
  std::memcpy(k.iv, out, 16);
  std::memcpy(k.cipher, out + 16, 32);
  std::memcpy(k.mac, out + 48, 32);
  return k;
}

Bytes Mac10(const Keys& k, ByteView ciphertext) {
  Bytes data(k.iv, k.iv + 16);
  data.insert(data.end(), ciphertext.begin(), ciphertext.end());
  uint8_t md[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), k.mac, 32, data.data(), data.size(), md, &len);
  return Bytes(md, md + 10);
}

Result<Bytes> Cbc(const Keys& k, ByteView in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k.cipher, k.iv, encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    return Fail(Error::New("sim: AES-CBC failed"));
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

Bytes BlobSha256(ByteView data) {
  Bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Result<Bytes> OpenStoredMedia(ByteView stored, ByteView media_key, std::string_view info) {
  if (stored.size() < 10 + 16) return Fail(Error::New("sim: stored media too short"));
  auto k = Expand(media_key, info);
  if (!k) return Fail(k.error());
  ByteView ciphertext = stored.first(stored.size() - 10);
  Bytes mac = Mac10(*k, ciphertext);
  if (CRYPTO_memcmp(mac.data(), stored.data() + ciphertext.size(), 10) != 0) {
    return Fail(Error::New("sim: stored media MAC mismatch"));
  }
  return Cbc(*k, ciphertext, false);
}

Result<Bytes> SealMedia(ByteView plaintext, ByteView media_key, std::string_view info) {
  auto k = Expand(media_key, info);
  if (!k) return Fail(k.error());
  auto ct = Cbc(*k, plaintext, true);
  if (!ct) return Fail(ct.error());
  Bytes mac = Mac10(*k, *ct);
  ct->insert(ct->end(), mac.begin(), mac.end());
  return *ct;
}

}  // namespace kestrel::sim
