#include "protocol/core/socket/xeddsa.h"

#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace kestrel::socket {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// y = (u - 1) / (u + 1) mod 2^255 - 19, little-endian.
bool MontgomeryToEdwardsY(ByteView u_bytes, std::array<uint8_t, 32>& y_out) {
  std::array<uint8_t, 32> le{};
  std::copy(u_bytes.begin(), u_bytes.end(), le.begin());
  le[31] &= 0x7F;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), u(BN_lebin2bn(le.data(), 32, nullptr)), one(BN_new()), num(BN_new()), den(BN_new()), y(BN_new());
  if (!ctx || !p || !u || !one || !num || !den || !y) return false;
  if (!BN_set_word(p.get(), 1) || !BN_lshift(p.get(), p.get(), 255) || !BN_sub_word(p.get(), 19)) return false;
  if (!BN_set_word(one.get(), 1)) return false;
  if (!BN_mod_sub(num.get(), u.get(), one.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(den.get(), u.get(), one.get(), p.get(), ctx.get())) return false;
  if (BN_is_zero(den.get())) return false;
  if (BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) == nullptr) return false;
  if (!BN_mod_mul(y.get(), num.get(), den.get(), p.get(), ctx.get())) return false;
  return BN_bn2lebinpad(y.get(), y_out.data(), 32) == 32;
}

}  // namespace

bool VerifyXEdDSA(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::array<uint8_t, 32> ed_key{};
  if (!MontgomeryToEdwardsY(public_key, ed_key)) return false;
  // The signer's Edwards sign bit travels in the top bit of the signature.
  ed_key[31] = static_cast<uint8_t>((ed_key[31] & 0x7F) | (signature[63] & 0x80));
  std::array<uint8_t, 64> sig{};
  std::copy(signature.begin(), signature.end(), sig.begin());
  sig[63] &= 0x7F;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, ed_key.data(), ed_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

}  // namespace kestrel::socket
