#include "protocol/e2e/session_ops.h"

#include "protocol/e2e/crypto_provider.h"

extern "C" {
#include <protocol.h>
}

namespace kestrel::e2e {

const Error kErrUntrustedIdentity = Error::New("untrusted identity");
const Error kErrOldCounter = Error::New("received message with old counter");

namespace {

// The library's address view of a SignalAddress; valid while `a` lives.
signal_protocol_address View(const types::SignalAddress& a) {
  return signal_protocol_address{a.Name.c_str(), a.Name.size(), static_cast<int32_t>(a.DeviceID)};
}

// The store's detailed error when a callback failed, else the library's code.
Error LibraryError(const SignalStore& store, const char* what, int code) {
  if (code == SG_ERR_UNTRUSTED_IDENTITY) return kErrUntrustedIdentity;
  if (code == SG_ERR_DUPLICATE_MESSAGE) return kErrOldCounter;
  if (auto detailed = store.TakeLastError()) return Errorf("%s: %w", what, *detailed);
  return SignalError(what, code);
}

// The cipher keeps a pointer to the address: `addr` must outlive it.
Result<SessionCipherPtr> NewCipher(const SignalStore& store, const signal_protocol_address& addr) {
  session_cipher* raw = nullptr;
  int rc = session_cipher_create(&raw, store.get(), &addr, GlobalSignalContext());
  if (rc < 0) return Fail(SignalError("failed to create session cipher", rc));
  return SessionCipherPtr(raw);
}

Result<Bytes> TakeBuffer(signal_buffer* raw) {
  std::unique_ptr<signal_buffer, SignalFree<signal_buffer, signal_buffer_bzero_free>> buf(raw);
  return store::CopyBuffer(raw);
}

}  // namespace

Status ProcessPreKeyBundle(const SignalStore& store, const types::SignalAddress& address, const PreKeyBundle& bundle) {
  auto signal_bundle = ToSignalBundle(bundle);
  if (!signal_bundle) return Fail(signal_bundle.error());
  signal_protocol_address addr = View(address);
  session_builder* raw = nullptr;
  int rc = session_builder_create(&raw, store.get(), &addr, GlobalSignalContext());
  if (rc < 0) return Fail(SignalError("failed to create session builder", rc));
  SessionBuilderPtr builder(raw);
  rc = session_builder_process_pre_key_bundle(builder.get(), signal_bundle->get());
  if (rc < 0) return Fail(LibraryError(store, "failed to process prekey bundle", rc));
  return Ok();
}

Result<Ciphertext> EncryptMessage(const SignalStore& store, const types::SignalAddress& address, ByteView plaintext) {
  signal_protocol_address addr = View(address);
  auto cipher = NewCipher(store, addr);
  if (!cipher) return Fail(cipher.error());
  ciphertext_message* msg_raw = nullptr;
  int rc = session_cipher_encrypt(cipher->get(), plaintext.data(), plaintext.size(), &msg_raw);
  if (rc < 0) return Fail(LibraryError(store, "failed to encrypt message", rc));
  SignalPtr<ciphertext_message> msg(msg_raw);
  Ciphertext out;
  out.Type =
      ciphertext_message_get_type(msg.get()) == CIPHERTEXT_PREKEY_TYPE ? kMessageTypePreKey : kMessageTypeWhisper;
  out.Data = store::CopyBuffer(ciphertext_message_get_serialized(msg.get()));
  return out;
}

namespace {

Result<SignalPtr<pre_key_signal_message>> ReadPreKeyMessage(ByteView data) {
  pre_key_signal_message* raw = nullptr;
  int rc = pre_key_signal_message_deserialize(&raw, data.data(), data.size(), GlobalSignalContext());
  if (rc < 0) return Fail(SignalError("failed to parse prekey message", rc));
  return SignalPtr<pre_key_signal_message>(raw);
}

Result<SignalPtr<signal_message>> ReadMessage(ByteView data) {
  signal_message* raw = nullptr;
  int rc = signal_message_deserialize(&raw, data.data(), data.size(), GlobalSignalContext());
  if (rc < 0) return Fail(SignalError("failed to parse normal message", rc));
  return SignalPtr<signal_message>(raw);
}

}  // namespace

Status ParsePreKeyMessage(ByteView data) {
  if (auto msg = ReadPreKeyMessage(data); !msg) return Fail(msg.error());
  return Ok();
}

Status ParseMessage(ByteView data) {
  if (auto msg = ReadMessage(data); !msg) return Fail(msg.error());
  return Ok();
}

Result<Bytes> DecryptPreKeyMessage(const SignalStore& store, const types::SignalAddress& address, ByteView data) {
  auto msg = ReadPreKeyMessage(data);
  if (!msg) return Fail(msg.error());
  signal_protocol_address addr = View(address);
  auto cipher = NewCipher(store, addr);
  if (!cipher) return Fail(cipher.error());
  signal_buffer* plain = nullptr;
  int rc = session_cipher_decrypt_pre_key_signal_message(cipher->get(), msg->get(), nullptr, &plain);
  if (rc < 0) return Fail(LibraryError(store, "failed to decrypt prekey message", rc));
  return TakeBuffer(plain);
}

Result<Bytes> DecryptMessage(const SignalStore& store, const types::SignalAddress& address, ByteView data) {
  auto msg = ReadMessage(data);
  if (!msg) return Fail(msg.error());
  signal_protocol_address addr = View(address);
  auto cipher = NewCipher(store, addr);
  if (!cipher) return Fail(cipher.error());
  signal_buffer* plain = nullptr;
  int rc = session_cipher_decrypt_signal_message(cipher->get(), msg->get(), nullptr, &plain);
  if (rc < 0) return Fail(LibraryError(store, "failed to decrypt message", rc));
  return TakeBuffer(plain);
}

}  // namespace kestrel::e2e
