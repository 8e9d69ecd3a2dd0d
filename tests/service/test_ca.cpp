/*
 * Makes a self-signed CA and issues server certificates under it, all handed out as PEM text.
 * MakeTestTls asks TheCA for the shared CA, generates a new P-256 key, has MakeCert sign a
 * certificate for it and returns the three texts. AppendTrustAnchor then puts the CA text into a
 * file that a client reads. The CA is the only state shared between calls: it is built on first
 * use and not changed afterwards.
 */
#include "tests/service/test_ca.h"

#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrel::sim {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Builds the extension from its textual configuration form. X509_add_ext stores a copy, at the end
// because of the -1, so the local extension is freed whether or not adding it worked.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Null issuer and issuer_key make a self-signed certificate: signer falls back to the certificate
// itself and key does the signing. For a server certificate both must be given and belong
// together, or the chain will not verify.
Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(cert.get(), 2);
  // The shift keeps the serial below 2^63, so it is positive and fits in eight bytes of DER
  // without a leading zero byte.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
  // Validity runs from one hour ago to seven days ahead (604800 seconds). The hour back lets a
  // client whose clock runs slightly behind accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // The subject must be filled in by now, because a self-signed certificate copies its issuer name
  // from its own subject.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = ca ? AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                     AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
               : AddExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
                     AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") &&
                     AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  if (!ok) return nullptr;
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string ToPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // data points into memory that the BIO owns, so the text is copied into the string before bio is
  // destroyed on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string ToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// One CA for the whole process: every simulated HTTPS host (service, media, pictures) has its certificate from it,
// so the one file a client trusts holds one CA. Two CAs of the same subject name in that file make OpenSSL try the
// wrong one and fail with a signature error.
struct ProcessCA {
  Pkey key;
  Cert cert;
  std::string pem;
};

const ProcessCA* TheCA() {
  // The static initializer runs once, even when several threads ask at the same time. A failure is
  // remembered as null, and MakeTestTls then fails for the rest of the process.
  static const ProcessCA* ca = [] () -> const ProcessCA* {
    auto made = std::make_unique<ProcessCA>();
    made->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!made->key) return nullptr;
    made->cert = MakeCert(made->key.get(), "kestrel test CA", nullptr, nullptr, true);
    if (!made->cert) return nullptr;
    made->pem = ToPem(made->cert.get());
    return made.release();  // lives as long as the process
  }();
  return ca;
}

}  // namespace

Result<TestTls> MakeTestTls() {
  const ProcessCA* ca = TheCA();
  if (ca == nullptr) return Fail(Error::New("sim: CA certificate failed"));
  Pkey server_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!server_key) return Fail(Error::New("sim: TLS key generation failed"));
  Cert server = MakeCert(server_key.get(), "localhost", ca->cert.get(), ca->key.get(), false);
  if (!server) return Fail(Error::New("sim: server certificate failed"));
  return TestTls{ca->pem, ToPem(server.get()), ToPem(server_key.get())};
}

bool AppendTrustAnchor(const std::string& path, const std::string& ca_pem) {
  std::ifstream in(path, std::ios::binary);
  const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The comparison is on the exact PEM text, so the same CA in other formatting would be added
  // again. A file that doesn't exist reads as empty, and opening it for append creates it.
  if (held.find(ca_pem) != std::string::npos) return true;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << ca_pem;
  return static_cast<bool>(out);
}

}  // namespace kestrel::sim
