/*
 * Checks which trust anchors a client TLS context holds and when contexts and their stores are
 * shared. Certificates are generated in memory and verified directly against a context's store, so
 * no connection is opened. The tests cover reuse for equal anchors, the system's roots, a store
 * shared with a caller's own SSL_CTX, and text without a usable certificate.
 */
#include "base/tls_context.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kestrel::tls {
namespace {

// A self-signed certificate in PEM, made here so that no file is needed.
std::string SelfSignedPem(const char* name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // X.509 versions are stored counting from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Offsets are in seconds from now, which makes the certificate valid for one hour.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // With the subject as issuer and its own key signing below, the certificate ends its own chain
  // and can serve as an anchor.
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  // Ed25519 does its own hashing, so the digest argument has to be null.
  X509_sign(cert.get(), key.get(), nullptr);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied into the string before
  // the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

bool Trusts(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  // No intermediate certificates are passed, so the chain must be completed from the store alone.
  X509_STORE_CTX_init(ctx.get(), store, cert.get(), nullptr);
  // The call can also return a negative value on an error, so only 1 counts as verified.
  return X509_verify_cert(ctx.get()) == 1;
}

TEST(TlsContext, TheSameAnchorsGiveTheSameContextAndOthersTheirOwn) {
  const std::string a = SelfSignedPem("anchor a"), b = SelfSignedPem("anchor b");
  auto system1 = ClientContext();
  auto system2 = ClientContext();
  auto with_a = ClientContext(a);
  auto with_a_again = ClientContext(a);
  auto with_b = ClientContext(b);
  ASSERT_TRUE(system1 && system2 && with_a && with_a_again && with_b);
  EXPECT_EQ(system1->get(), system2->get());  // the system's store is read once
  EXPECT_EQ(with_a->get(), with_a_again->get());
  EXPECT_NE(with_a->get(), system1->get());
  EXPECT_NE(with_a->get(), with_b->get());
  EXPECT_EQ(SSL_CTX_get_verify_mode(system1->get()), SSL_VERIFY_PEER);

  EXPECT_TRUE(Trusts(SSL_CTX_get_cert_store(with_a->get()), a));
  // The negative checks show that one anchor does not reach another context, nor the system's
  // store.
  EXPECT_FALSE(Trusts(SSL_CTX_get_cert_store(with_a->get()), b));
  EXPECT_FALSE(Trusts(SSL_CTX_get_cert_store(system1->get()), a));
}

// A root of the system's store, read from its hashed folder; empty where the system has none.
std::string SystemRootPem() {
  const std::filesystem::path dir = X509_get_default_cert_dir();
  std::error_code ec;
  // With an error code the iterator does not throw when the folder can't be opened; the loop is
  // then skipped and the empty string is returned.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    // OpenSSL's hashed folders name certificates by subject hash and a counter, so ".0" is the
    // first one for a hash.
    if (entry.path().extension() != ".0") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("BEGIN CERTIFICATE") != std::string::npos) return text.str();
  }
  return {};
}

TEST(TlsContext, TheSystemStoreFindsItsRootsWhenAChainNeedsThem) {
  const std::string root = SystemRootPem();
  if (root.empty()) GTEST_SKIP() << "no system trust store";
  auto system = ClientContext();
  ASSERT_TRUE(system);
  EXPECT_TRUE(Trusts(SSL_CTX_get_cert_store(system->get()), root));
}

TEST(TlsContext, AnotherContextSharesTheStoreAndOutlivesTheCache) {
  const std::string a = SelfSignedPem("shared anchor");
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> own(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_TRUE(ShareTrust(own.get(), a));
  auto shared = ClientContext(a);
  ASSERT_TRUE(shared);
  EXPECT_EQ(SSL_CTX_get_cert_store(own.get()), SSL_CTX_get_cert_store(shared->get()));
  // Enough other anchors push this one out of the kept contexts; the store stays valid for its holder.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(ClientContext(SelfSignedPem(("other " + std::to_string(i)).c_str())));
  // Gives up the test's own handle as well, so the check below goes through the other context
  // alone.
  shared.value().reset();
  EXPECT_TRUE(Trusts(SSL_CTX_get_cert_store(own.get()), a));
}

TEST(TlsContext, TextWithoutCertificateIsAnError) {
  // The second text has valid PEM markers around a body that is no certificate, so finding the
  // markers is not enough.
  for (const std::string pem : {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    auto ctx = ClientContext(pem);
    ASSERT_FALSE(ctx) << pem;
    EXPECT_NE(ctx.error().Message().find("failed to add trust anchor"), std::string::npos) << ctx.error().Message();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> own(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    EXPECT_FALSE(ShareTrust(own.get(), pem));
  }
}

}  // namespace
}  // namespace kestrel::tls
