#include "tests/service/appstate/syncd_codec.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <zlib.h>

#include <stdexcept>

namespace kestrel::sim {
namespace {

Bytes Hkdf(ByteView ikm, std::string_view info, size_t n) {
  Bytes out(n);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t len = n;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(ctx, out.data(), &len) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok || len != n) throw std::runtime_error("sim hkdf failed");
  return out;
}

Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len)) {
    throw std::runtime_error("sim hmac failed");
  }
  return Bytes(out, out + len);
}

void BigEndian64(Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; i--) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xff));
}

}  // namespace

SyncdKeys ExpandSyncdKeys(ByteView key_data) {
  Bytes all = Hkdf(key_data, "WhatsApp Mutation Keys", 160);
  auto part = [&](int i) { return Bytes(all.begin() + 32 * i, all.begin() + 32 * (i + 1)); };
  return SyncdKeys{part(0), part(1), part(2), part(3), part(4)};
}

void SimLTHash::Apply(ByteView item, int sign) {
  Bytes e = Hkdf(item, "WhatsApp Patch Integrity", 128);
  for (size_t w = 0; w < 64; w++) {
    int x = sum_[2 * w] + 256 * sum_[2 * w + 1];
    int y = e[2 * w] + 256 * e[2 * w + 1];
    int r = ((x + sign * y) % 65536 + 65536) % 65536;
    sum_[2 * w] = static_cast<uint8_t>(r % 256);
    sum_[2 * w + 1] = static_cast<uint8_t>(r / 256);
  }
}

Bytes SealSyncdValue(const SyncdKeys& keys, ByteView key_id, bool remove, ByteView action_data, ByteView iv) {
  Bytes cipher(action_data.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, keys.value_encryption.data(), iv.data()) > 0 &&
            EVP_EncryptUpdate(c, cipher.data(), &n1, action_data.data(), static_cast<int>(action_data.size())) > 0 &&
            EVP_EncryptFinal_ex(c, cipher.data() + n1, &n2) > 0;
  EVP_CIPHER_CTX_free(c);
  if (!ok) throw std::runtime_error("sim aes failed");
  cipher.resize(n1 + n2);
  Bytes content(iv.begin(), iv.end());
  content.insert(content.end(), cipher.begin(), cipher.end());
  Bytes mac_input;
  mac_input.push_back(remove ? 2 : 1);
  mac_input.insert(mac_input.end(), key_id.begin(), key_id.end());
  mac_input.insert(mac_input.end(), content.begin(), content.end());
  BigEndian64(mac_input, key_id.size() + 1);
  Bytes mac = Hmac(EVP_sha512(), keys.value_mac, mac_input);
  content.insert(content.end(), mac.begin(), mac.begin() + 32);
  return content;
}

Bytes SyncdIndexMAC(const SyncdKeys& keys, std::string_view index_json) {
  return Hmac(EVP_sha256(), keys.index,
              ByteView(reinterpret_cast<const uint8_t*>(index_json.data()), index_json.size()));
}

Bytes SyncdSnapshotMAC(const SyncdKeys& keys, ByteView lthash, uint64_t version, std::string_view name) {
  Bytes in(lthash.begin(), lthash.end());
  BigEndian64(in, version);
  in.insert(in.end(), name.begin(), name.end());
  return Hmac(EVP_sha256(), keys.snapshot_mac, in);
}

Bytes SyncdPatchMAC(const SyncdKeys& keys, ByteView snapshot_mac, const std::vector<Bytes>& value_macs,
                    uint64_t version, std::string_view name) {
  Bytes in(snapshot_mac.begin(), snapshot_mac.end());
  for (const auto& m : value_macs) in.insert(in.end(), m.begin(), m.end());
  BigEndian64(in, version);
  in.insert(in.end(), name.begin(), name.end());
  return Hmac(EVP_sha256(), keys.patch_mac, in);
}

Bytes Gzip(ByteView data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  Bytes out(deflateBound(&zs, data.size()) + 32);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace kestrel::sim
