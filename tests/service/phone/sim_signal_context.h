// The service's own Signal library context: a full crypto provider written
// straight on OpenSSL for the simulated contacts, sharing nothing with the
// client's binding.
#pragma once

#include <memory>

#include <signal/signal_protocol.h>

#include "base/error.h"

namespace kestrel::sim {

struct SignalContextFree {
  void operator()(signal_context* c) const { signal_context_destroy(c); }
};
using SimSignalContextPtr = std::unique_ptr<signal_context, SignalContextFree>;

// A context of its own for one contact: callers serialise their use of it.
Result<SimSignalContextPtr> NewSimSignalContext();

// Releases one reference of a library object.
struct SignalUnref {
  void operator()(void* p) const {
    if (p != nullptr) signal_type_unref(static_cast<signal_type_base*>(p));
  }
};
template <class T>
using SignalRef = std::unique_ptr<T, SignalUnref>;

struct SignalBufferFree {
  void operator()(signal_buffer* b) const { signal_buffer_free(b); }
};
using SignalBufferPtr = std::unique_ptr<signal_buffer, SignalBufferFree>;

}  // namespace kestrel::sim
