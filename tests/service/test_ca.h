// The process's one certificate authority, made at first use, and server
// certificates for 127.0.0.1 and localhost signed by it, for every simulated
// HTTPS host (the service's wss:// endpoint, the media and picture hosts).
#pragma once

#include <string>

#include "base/error.h"

namespace kestrel::sim {

struct TestTls {
  std::string ca_pem;    // what a client adds as its extra trust anchor
  std::string cert_pem;  // server certificate
  std::string key_pem;   // server private key
};

// A fresh server key and certificate; ca_pem is the same for every call in a process.
Result<TestTls> MakeTestTls();

// Adds the CA to the trust file at path unless the file holds it already; false when it cannot be written.
bool AppendTrustAnchor(const std::string& path, const std::string& ca_pem);

}  // namespace kestrel::sim
