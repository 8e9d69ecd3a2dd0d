/*
 * Wraps OpenSSL contexts as streams that take data in pieces. Constructors don't report failure:
 * they leave ok false, and the next Update or Final returns the error. The digest and HMAC streams
 * end with one Final, while the cipher has none because it works on whole unpadded blocks.
 */
#include "protocol/media/stream_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

#include "base/format.h"

namespace kestrel::media {
namespace {

Error OpenSSLError(const char* what) { return Errorf("%s failed", what); }

}  // namespace

struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;

Status Sha256Stream::Update(ByteView data) {
  if (!impl_->ok || EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) {
    return Fail(OpenSSLError("SHA-256"));
  }
  return Ok();
}

Result<Digest> Sha256Stream::Final() {
  Digest out{};
  unsigned len = 0;
  if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) {
    return Fail(OpenSSLError("SHA-256"));
  }
  // The context is finished, so clearing ok makes a later Update or Final fail instead of reusing
  // it.
  impl_->ok = false;
  return out;
}

// mac must stay declared before ctx, whose initializer reads it.
struct HmacSha256Stream::Impl {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  bool ok = false;
  ~Impl() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

HmacSha256Stream::HmacSha256Stream(ByteView key) : impl_(std::make_unique<Impl>()) {
  if (impl_->ctx == nullptr) return;
  char digest[] = "SHA256";
  // A length of 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  impl_->ok = EVP_MAC_init(impl_->ctx, key.data(), key.size(), params) == 1;
}
HmacSha256Stream::~HmacSha256Stream() = default;

Status HmacSha256Stream::Update(ByteView data) {
  if (!impl_->ok || EVP_MAC_update(impl_->ctx, data.data(), data.size()) != 1) return Fail(OpenSSLError("HMAC"));
  return Ok();
}

Result<Digest> HmacSha256Stream::Final() {
  Digest out{};
  size_t len = 0;
  if (!impl_->ok || EVP_MAC_final(impl_->ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
    return Fail(OpenSSLError("HMAC"));
  }
  impl_->ok = false;
  return out;
}

struct CbcStream::Impl {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = false;
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

CbcStream::CbcStream(ByteView key, ByteView iv, bool encrypt) : impl_(std::make_unique<Impl>()) {
  // EVP takes bare pointers and reads 32 and 16 bytes from them, so other lengths are refused here
  // and ok stays false.
  if (impl_->ctx == nullptr || key.size() != 32 || iv.size() != 16) return;
  // With padding off, each call returns exactly as many bytes as it was given; otherwise
  // decryption would hold back the last block.
  impl_->ok = EVP_CipherInit_ex(impl_->ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(impl_->ctx, 0) == 1;
}
CbcStream::~CbcStream() = default;

Status CbcStream::Update(ByteView in, uint8_t* out) {
  if (!impl_->ok || in.size() % 16 != 0) return Fail(OpenSSLError("AES-CBC"));
  size_t done = 0;
  // The 1 GiB limit is a multiple of 16, so a split falls between blocks, and the context carries
  // the chaining value on to the next chunk.
  while (done < in.size()) {
    // EVP takes int lengths.
    int chunk = static_cast<int>(std::min<size_t>(in.size() - done, size_t{1} << 30));
    int n = 0;
    if (EVP_CipherUpdate(impl_->ctx, out + done, &n, in.data() + done, chunk) != 1 || n != chunk) {
      return Fail(OpenSSLError("AES-CBC"));
    }
    done += static_cast<size_t>(chunk);
  }
  return Ok();
}

// The length test comes first so that the comparison can't read past the shorter input.
bool ConstantTimeEqual(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrel::media
