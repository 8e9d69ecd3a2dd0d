// The Signal library's crypto provider on OpenSSL, and the process-wide
// library context that carries it.
#pragma once

#include "base/error.h"

extern "C" {
#include <signal_protocol.h>
}

namespace kestrel::e2e {

// The provider's callbacks. Each one catches everything: no exception may
// unwind through the library's C frames.
signal_crypto_provider OpenSSLCryptoProvider();

// One context for the whole process, with the provider above and a recursive
// lock (the library re-enters its lock from inside locked sections). Null only
// when the library could not allocate it.
signal_context* GlobalSignalContext();

// The library's own error for a result code: its name as the text; two
// errors of one code match each other.
Error SignalCodeError(int code);
// "<what>: %w" around the library's error for the code.
Error SignalError(const char* what, int code);
// True when the code is the library's "untrusted identity".
inline bool IsUntrustedIdentityCode(int code) { return code == SG_ERR_UNTRUSTED_IDENTITY; }

}  // namespace kestrel::e2e
