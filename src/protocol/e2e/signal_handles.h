// Owning handles for the Signal library's objects. Reference-counted types
// drop one reference; the rest are freed with their own destructor.
#pragma once

#include <memory>

#include "store/signal_context.h"

extern "C" {
#include <group_cipher.h>
#include <group_session_builder.h>
#include <session_builder.h>
#include <session_cipher.h>
#include <signal_protocol.h>
}

namespace kestrel::e2e {

using store::SignalBufferPtr;
using store::SignalPtr;

template <class T, void (*Free)(T*)>
struct SignalFree {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

using SessionBuilderPtr = std::unique_ptr<session_builder, SignalFree<session_builder, session_builder_free>>;
using SessionCipherPtr = std::unique_ptr<session_cipher, SignalFree<session_cipher, session_cipher_free>>;
using GroupSessionBuilderPtr =
    std::unique_ptr<group_session_builder, SignalFree<group_session_builder, group_session_builder_free>>;
using GroupCipherPtr = std::unique_ptr<group_cipher, SignalFree<group_cipher, group_cipher_free>>;
using StoreContextPtr = std::unique_ptr<signal_protocol_store_context,
                                        SignalFree<signal_protocol_store_context, signal_protocol_store_context_destroy>>;

// Adopts a freshly returned reference-counted object.
template <class T>
SignalPtr<T> Adopt(T* p) {
  return SignalPtr<T>(p);
}

}  // namespace kestrel::e2e
