// The process's client TLS context. Reading the system's trust store costs
// about 15 ms of CPU and most of a MiB, so it is set up once per process and
// shared by every WebSocket connection and every HTTPS request.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/types.h>

#include "base/error.h"

namespace kestrel::tls {

// A client context that verifies peers against the system's trust store plus
// extra_ca_pem (PEM trust anchors; empty: none). The same anchors give the
// same context; it is shared, so callers set per-connection options (server
// name, host check) on their own SSL object, never on the context.
Result<std::shared_ptr<SSL_CTX>> ClientContext(std::string_view extra_ca_pem = {});

// Makes a context made elsewhere (libcurl makes one per connection) trust
// what ClientContext(extra_ca_pem) trusts, without reading the store again.
Status ShareTrust(SSL_CTX* ctx, std::string_view extra_ca_pem = {});

}  // namespace kestrel::tls
