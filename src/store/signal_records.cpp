#include "store/signal_records.h"

namespace kestrel::store {

Result<SessionRecord> SessionRecord::New() {
  session_record* raw = nullptr;
  int rc = session_record_create(&raw, nullptr, StoreSignalContext());
  if (rc < 0) return Fail(SignalError("failed to create session record", rc));
  SessionRecord r;
  r.ref_ = SignalRef<session_record>(raw);
  return r;
}

Result<SessionRecord> SessionRecord::Deserialize(ByteView data) {
  session_record* raw = nullptr;
  int rc = session_record_deserialize(&raw, data.data(), data.size(), StoreSignalContext());
  if (rc < 0 || raw == nullptr) return Fail(SignalError("failed to deserialize session record", rc));
  SessionRecord r;
  r.ref_ = SignalRef<session_record>(raw);
  return r;
}

Result<Bytes> SessionRecord::Serialize() const {
  if (!ref_) return Fail(Error::New("empty session record"));
  signal_buffer* raw = nullptr;
  int rc = session_record_serialize(&raw, ref_.get());
  if (rc < 0) return Fail(SignalError("failed to serialize session record", rc));
  SignalBufferPtr buf(raw);
  return CopyBuffer(buf.get());
}

SessionRecord SessionRecord::Borrow(session_record* record) {
  if (record != nullptr) signal_type_ref(reinterpret_cast<signal_type_base*>(record));
  SessionRecord r;
  r.ref_ = SignalRef<session_record>(record);
  return r;
}

Result<SenderKeyRecord> SenderKeyRecord::New() {
  sender_key_record* raw = nullptr;
  int rc = sender_key_record_create(&raw, StoreSignalContext());
  if (rc < 0) return Fail(SignalError("failed to create sender key record", rc));
  SenderKeyRecord r;
  r.ref_ = SignalRef<sender_key_record>(raw);
  return r;
}

Result<SenderKeyRecord> SenderKeyRecord::Deserialize(ByteView data) {
  sender_key_record* raw = nullptr;
  int rc = sender_key_record_deserialize(&raw, data.data(), data.size(), StoreSignalContext());
  if (rc < 0 || raw == nullptr) return Fail(SignalError("failed to deserialize sender key record", rc));
  SenderKeyRecord r;
  r.ref_ = SignalRef<sender_key_record>(raw);
  return r;
}

Result<Bytes> SenderKeyRecord::Serialize() const {
  if (!ref_) return Fail(Error::New("empty sender key record"));
  signal_buffer* raw = nullptr;
  int rc = sender_key_record_serialize(&raw, ref_.get());
  if (rc < 0) return Fail(SignalError("failed to serialize sender key record", rc));
  SignalBufferPtr buf(raw);
  return CopyBuffer(buf.get());
}

SenderKeyRecord SenderKeyRecord::Borrow(sender_key_record* record) {
  if (record != nullptr) signal_type_ref(reinterpret_cast<signal_type_base*>(record));
  SenderKeyRecord r;
  r.ref_ = SignalRef<sender_key_record>(record);
  return r;
}

}  // namespace kestrel::store
