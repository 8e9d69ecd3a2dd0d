/*
 * Derives keys from a shared secret with HMAC-SHA256 and uses them to seal or open AES-256-GCM
 * payloads or to compute tokens. The message functions run Hkdf32 with an info text built from
 * message id, addresses and use, then pass the 32-byte key and the additional data to the cipher.
 * SealWithSecret and OpenWithSecret build both from the same SecretUse fields, so a payload opens
 * when secret and fields agree on both sides. No state is kept between calls.
 */
#include "tests/service/users/sim_secrets.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace kestrel::sim {
namespace {

Bytes Hmac(ByteView key, ByteView data) {
  // The buffer starts at the largest digest size OpenSSL has and is then cut to the 32 bytes that
  // SHA-256 wrote.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

// RFC 5869 with an all-zero salt, one output block (32 bytes).
Bytes Hkdf32(ByteView ikm, std::string_view info) {
  const Bytes zero_salt(32, 0);
  const Bytes prk = Hmac(zero_salt, ikm);
  Bytes t(info.begin(), info.end());
  // The expansion appends a block counter to the info text. A single block is produced, so the
  // counter is 1 and no earlier block is put in front.
  t.push_back(1);
  return Hmac(prk, t);
}

// Joins message id, a zero byte and modifier: "AB" and "1@lid" give 2 + 1 + 5 = 8 bytes. Without
// with_ad the result is empty, and the cipher code then skips the additional data step.
Bytes AdFor(const SecretUse& use) {
  if (!use.with_ad) return {};
  Bytes ad(use.msg_id.begin(), use.msg_id.end());
  ad.push_back(0);
  ad.insert(ad.end(), use.modifier.begin(), use.modifier.end());
  return ad;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Result<SealedSecret> SealWithSecret(ByteView secret, const SecretUse& use, ByteView plaintext) {
  // The parts are joined without separators, so their order is part of the key. OpenWithSecret has
  // to use the same order.
  const Bytes key = Hkdf32(secret, use.msg_id + use.orig_sender + use.modifier + use.use);
  const Bytes ad = AdFor(use);
  SealedSecret out;
  out.iv.resize(12);
  if (RAND_bytes(out.iv.data(), 12) != 1) return Fail(Error::New("sim: no random bytes"));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  int n = 0;
  // Leaves room for the tag right after the ciphertext, which is as long as the plaintext: 5 bytes
  // of text give a 21-byte payload.
  out.payload.resize(plaintext.size() + 16);
  if (EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.iv.data()) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(c.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(c.get(), out.payload.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.payload.data() + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.payload.data() + plaintext.size()) != 1) {
    return Fail(Error::New("sim: gcm seal failed"));
  }
  return out;
}

namespace {

Result<Bytes> GcmOpenWith(const Bytes& key, const Bytes& ad, ByteView payload, ByteView iv) {
  // Checked before the subtraction, which would wrap for a payload shorter than the tag.
  if (iv.size() != 12 || payload.size() < 16) return Fail(Error::New("sim: malformed secret ciphertext"));
  const size_t body = payload.size() - 16;
  Bytes tag(payload.begin() + static_cast<std::ptrdiff_t>(body), payload.end());
  Bytes out(body);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  int n = 0;
  if (EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(c.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_DecryptUpdate(c.get(), out.data(), &n, payload.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out.data() + n, &n) != 1) {
    return Fail(Error::New("sim: gcm open failed"));
  }
  return out;
}

}  // namespace

Result<Bytes> OpenWithSecret(ByteView secret, const SecretUse& use, ByteView payload, ByteView iv) {
  return GcmOpenWith(Hkdf32(secret, use.msg_id + use.orig_sender + use.modifier + use.use), AdFor(use), payload, iv);
}

Bytes BotSecretOf(ByteView secret) { return Hkdf32(secret, "Bot Message"); }

Result<Bytes> OpenWASA(ByteView root_secret, const std::string& msg_id, const std::string& own_lid,
                       const std::string& bot, ByteView payload, ByteView iv) {
  // Two derivations in a row: the root secret gives the bot secret, and that gives a key for this
  // message, own_lid and bot. The additional data below names own_lid but not bot, so a wrong bot
  // shows up through the key alone.
  const Bytes key = Hkdf32(BotSecretOf(root_secret), msg_id + own_lid + bot);
  Bytes ad(msg_id.begin(), msg_id.end());
  ad.push_back(0);
  ad.insert(ad.end(), own_lid.begin(), own_lid.end());
  return GcmOpenWith(key, ad, payload, iv);
}

Bytes ExpectedReportingToken(ByteView secret, const std::string& msg_id, const std::string& sender,
                             const std::string& chat, ByteView content) {
  Bytes mac = Hmac(Hkdf32(secret, msg_id + sender + chat + "Report Token"), content);
  // Keeps the first 16 of the 32 HMAC bytes.
  mac.resize(16);
  return mac;
}

Bytes ExpectedCsToken(ByteView salt, std::string_view lid_text) {
  return Hmac(salt, Bytes(lid_text.begin(), lid_text.end()));
}

}  // namespace kestrel::sim
