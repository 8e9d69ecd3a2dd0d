// Checks the certificate chain that the server sends inside its hello.
#pragma once

#include <chrono>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel::socket {

// The intermediate must be signed by root_key, the leaf by the intermediate,
// the leaf key must be the server's decrypted static key, and both must be
// valid at `now`.
Status VerifyServerCert(ByteView cert_chain, ByteView static_key, ByteView root_key,
                        std::chrono::system_clock::time_point now);

}  // namespace kestrel::socket
