#include "base/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "base/format.h"

namespace kestrel::tls {
namespace {

// Tests make a new trust anchor per simulated service; a few recent ones are
// kept so that a long test run does not keep every context it ever used.
constexpr size_t kKeptContexts = 4;

std::string LastOpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Status AddAnchors(X509_STORE* store, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Fail(Errorf("failed to add trust anchor: %s", LastOpenSSLError()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (ok != 1) return Fail(Errorf("failed to add trust anchor: %s", LastOpenSSLError()));
    added++;
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (added == 0) return Fail(Errorf("failed to add trust anchor: %s", "no certificate in PEM text"));
  return {};
}

// The system's trust store. Where it is a hashed folder (as on Debian), each root is read when a chain first needs
// it, instead of parsing the whole bundle up front; an explicit SSL_CERT_FILE, or a system without the folder,
// gets OpenSSL's default paths.
Status LoadSystemTrust(SSL_CTX* ctx) {
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (dir == nullptr) dir = X509_get_default_cert_dir();
  struct stat st {};
  const bool hashed_dir = std::getenv(X509_get_default_cert_file_env()) == nullptr && dir != nullptr &&
                          ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
  const int ok = hashed_dir ? SSL_CTX_load_verify_dir(ctx, dir) : SSL_CTX_set_default_verify_paths(ctx);
  if (ok != 1) return Fail(Errorf("failed to load system trust store: %s", LastOpenSSLError()));
  return {};
}

Result<std::shared_ptr<SSL_CTX>> NewContext(std::string_view extra_ca_pem) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return Fail(Errorf("failed to create TLS context: %s", LastOpenSSLError()));
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
  if (auto st = LoadSystemTrust(ctx.get()); !st) return Fail(st.error());
  if (!extra_ca_pem.empty()) {
    if (auto st = AddAnchors(SSL_CTX_get_cert_store(ctx.get()), extra_ca_pem); !st) return Fail(st.error());
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

struct Kept {
  std::string pem;
  std::shared_ptr<SSL_CTX> ctx;
};

}  // namespace

Result<std::shared_ptr<SSL_CTX>> ClientContext(std::string_view extra_ca_pem) {
  static std::mutex mu;
  // Never destroyed: at exit OpenSSL may have cleaned up before the contexts would be freed.
  static auto* kept = new std::deque<Kept>;
  // Held while a context is made, so that callers racing for the same anchors read the store only once.
  std::lock_guard lock(mu);
  for (const auto& k : *kept) {
    if (k.pem == extra_ca_pem) return k.ctx;
  }
  auto made = NewContext(extra_ca_pem);
  if (!made) return Fail(made.error());
  kept->push_front(Kept{std::string(extra_ca_pem), *made});
  if (kept->size() > kKeptContexts) kept->pop_back();
  return *made;
}

Status ShareTrust(SSL_CTX* ctx, std::string_view extra_ca_pem) {
  auto shared = ClientContext(extra_ca_pem);
  if (!shared) return Fail(shared.error());
  // The store is reference-counted: the other context keeps it as long as it needs it.
  SSL_CTX_set1_cert_store(ctx, SSL_CTX_get_cert_store(shared->get()));
  return {};
}

}  // namespace kestrel::tls
