// The Signal library context the store needs for its curve operations and
// record (de)serialization, and RAII holders for the library's handles.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/error.h"

extern "C" {
#include <signal_protocol.h>
}

namespace kestrel::store {

// Releases one reference of a reference-counted Signal object.
struct SignalUnref {
  void operator()(void* p) const {
    if (p != nullptr) signal_type_unref(static_cast<signal_type_base*>(p));
  }
};
template <class T>
using SignalPtr = std::unique_ptr<T, SignalUnref>;

struct SignalBufferFree {
  void operator()(signal_buffer* b) const { signal_buffer_free(b); }
};
using SignalBufferPtr = std::unique_ptr<signal_buffer, SignalBufferFree>;

inline Bytes CopyBuffer(const signal_buffer* b) {
  if (b == nullptr) return {};
  const uint8_t* p = signal_buffer_const_data(b);
  return Bytes(p, p + signal_buffer_len(b));
}

// The process-wide context: an OpenSSL random source, SHA-512 and HMAC-SHA256,
// which is all that signatures and record handling ask of the provider.
signal_context* StoreSignalContext();

// "signal error %d" with the library's code.
Error SignalError(const char* what, int code);

}  // namespace kestrel::store
