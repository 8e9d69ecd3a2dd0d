// Session and sender-key records of the Signal library, held by reference
// count, with the library's own serialized form.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "store/signal_context.h"

extern "C" {
#include <sender_key_record.h>
#include <session_record.h>
}

namespace kestrel::store {

// Shares one reference-counted library object; copies add a reference.
template <class T>
class SignalRef {
 public:
  SignalRef() = default;
  // Takes over a reference the caller already owns.
  explicit SignalRef(T* adopted) : p_(adopted) {}
  SignalRef(const SignalRef& o) : p_(o.p_.get()) {
    if (p_) signal_type_ref(reinterpret_cast<signal_type_base*>(p_.get()));
  }
  SignalRef& operator=(const SignalRef& o) {
    if (this != &o) {
      SignalRef copy(o);
      p_ = std::move(copy.p_);
    }
    return *this;
  }
  SignalRef(SignalRef&&) noexcept = default;
  SignalRef& operator=(SignalRef&&) noexcept = default;

  T* get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  SignalPtr<T> p_;
};

class SessionRecord {
 public:
  // A fresh record without any session state.
  static Result<SessionRecord> New();
  static Result<SessionRecord> Deserialize(ByteView data);
  Result<Bytes> Serialize() const;
  session_record* get() const { return ref_.get(); }
  // Wraps a record the caller holds a reference to (the reference is added).
  static SessionRecord Borrow(session_record* record);

 private:
  SignalRef<session_record> ref_;
};

class SenderKeyRecord {
 public:
  static Result<SenderKeyRecord> New();
  static Result<SenderKeyRecord> Deserialize(ByteView data);
  Result<Bytes> Serialize() const;
  sender_key_record* get() const { return ref_.get(); }
  static SenderKeyRecord Borrow(sender_key_record* record);

 private:
  SignalRef<sender_key_record> ref_;
};

// Names one sender's key in one group.
struct SenderKeyName {
  std::string GroupID;  // the group JID's text form
  types::SignalAddress Sender;
};

}  // namespace kestrel::store
