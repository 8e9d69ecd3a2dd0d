// A certificate authority made at start, and a server certificate for
// 127.0.0.1 and localhost signed by it, for the service's wss:// endpoint.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrel::sim {

struct TestTls {
  std::string ca_pem;    // what a client adds as its extra trust anchor
  std::string cert_pem;  // server certificate
  std::string key_pem;   // server private key
};

Result<TestTls> MakeTestTls();

}  // namespace kestrel::sim
