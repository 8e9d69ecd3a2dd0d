// The device's stores as the Signal library's store context: identity,
// one-time and signed prekeys, sessions and sender keys, each callback mapped
// to one operation of the Device. One SignalStore serves one call chain; it
// carries that chain's context (and with it any open transaction).
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "protocol/e2e/signal_handles.h"
#include "store/device.h"

namespace kestrel::e2e {

class SignalStore {
 public:
  // The store context over device. With sessionless set, storing a session
  // does nothing and reports success (the view for stateless prekey messages).
  static Result<SignalStore> New(store::Device& device, Context ctx, bool sessionless = false);

  signal_protocol_store_context* get() const { return store_ctx_.get(); }

  // The detailed error of the last failing callback, if any; the library
  // itself only sees a code.
  std::optional<Error> TakeLastError() const;

  ~SignalStore();
  SignalStore(SignalStore&&) noexcept;
  SignalStore& operator=(SignalStore&&) noexcept;

  struct Binding;

 private:
  SignalStore() = default;
  // Declared first so that it outlives the library context that points into it.
  std::unique_ptr<Binding> binding_;
  StoreContextPtr store_ctx_;
};

// The session-less view of the device (sessionlessSignalStore).
inline Result<SignalStore> sessionlessSignalStore(store::Device& device, Context ctx) {
  return SignalStore::New(device, std::move(ctx), true);
}

}  // namespace kestrel::e2e
