/*
 * Wraps the Signal C library's group sessions and group cipher in functions that return Status or
 * Result. One side processes a sender's distribution message, which puts that sender's key in the
 * store, and can then decrypt that sender's messages; the other side creates its own distribution
 * message and encrypts under the same key. State is shared through the SignalStore alone, as
 * builders and ciphers are made per call and freed on return. Raw library pointers go into owning
 * pointers right after the call that produced them succeeds.
 */
#include "protocol/e2e/group_ops.h"

#include "protocol/e2e/crypto_provider.h"
#include "protocol/e2e/session_ops.h"

extern "C" {
#include <protocol.h>
}

namespace kestrel::e2e {

const Error kErrNoSenderKey = Error::New("no sender key");
const Error kErrBadSenderKeyDistribution = Error::New("failed to parse sender key distribution message");

namespace {

// The library's name view; valid while group and sender live.
signal_protocol_sender_key_name View(const std::string& group, const types::SignalAddress& sender) {
  return signal_protocol_sender_key_name{
      group.c_str(), group.size(),
      signal_protocol_address{sender.Name.c_str(), sender.Name.size(), static_cast<int32_t>(sender.DeviceID)}};
}

// Turns a library code into an error. A missing key and a replay come back as bare sentinel errors
// without the "what" prefix, so callers can compare against them; for other codes an error
// recorded by the store is preferred, since it tells more than the number.
Error GroupError(const SignalStore& store, const char* what, int code) {
  if (code == SG_ERR_NO_SESSION) return kErrNoSenderKey;
  if (code == SG_ERR_DUPLICATE_MESSAGE) return kErrOldCounter;
  if (auto detailed = store.TakeLastError()) return Errorf("%s: %w", what, *detailed);
  return SignalError(what, code);
}

}  // namespace

Status ProcessSenderKeyDistribution(const SignalStore& store, const std::string& group,
                                    const types::SignalAddress& sender, ByteView distribution) {
  sender_key_distribution_message* raw = nullptr;
  int rc = sender_key_distribution_message_deserialize(&raw, distribution.data(), distribution.size(),
                                                       GlobalSignalContext());
  // The library's code is dropped here, so every parse failure looks the same to the caller and
  // stays distinct from the store failures further down.
  if (rc < 0) return Fail(kErrBadSenderKeyDistribution);
  SignalPtr<sender_key_distribution_message> msg(raw);
  group_session_builder* builder_raw = nullptr;
  rc = group_session_builder_create(&builder_raw, store.get(), GlobalSignalContext());
  if (rc < 0) return Fail(SignalError("failed to create group session builder", rc));
  GroupSessionBuilderPtr builder(builder_raw);
  signal_protocol_sender_key_name name = View(group, sender);
  // The library adds the received key to the record stored under this group and sender, creating
  // the record if there is none.
  rc = group_session_builder_process_session(builder.get(), &name, msg.get());
  if (rc < 0) return Fail(GroupError(store, "failed to process sender key distribution message", rc));
  return Ok();
}

namespace {

Result<SignalPtr<sender_key_message>> ReadGroupMessage(ByteView data) {
  sender_key_message* raw = nullptr;
  int rc = sender_key_message_deserialize(&raw, data.data(), data.size(), GlobalSignalContext());
  if (rc < 0) return Fail(SignalError("failed to parse group message", rc));
  return SignalPtr<sender_key_message>(raw);
}

}  // namespace

// The parsed message is thrown away and no store is involved, so malformed bytes can be told apart
// from a missing key without changing any state.
Status ParseGroupMessage(ByteView data) {
  if (auto msg = ReadGroupMessage(data); !msg) return Fail(msg.error());
  return Ok();
}

Result<Bytes> DecryptGroupMessage(const SignalStore& store, const std::string& group,
                                  const types::SignalAddress& sender, ByteView data) {
  auto msg = ReadGroupMessage(data);
  if (!msg) return Fail(msg.error());
  // The cipher keeps a pointer to this name instead of a copy, so the name must be declared before
  // the cipher and outlive it. The same holds in EncryptGroupMessage.
  signal_protocol_sender_key_name name = View(group, sender);
  group_cipher* cipher_raw = nullptr;
  int rc = group_cipher_create(&cipher_raw, store.get(), &name, GlobalSignalContext());
  if (rc < 0) return Fail(SignalError("failed to create group cipher", rc));
  GroupCipherPtr cipher(cipher_raw);
  signal_buffer* plain = nullptr;
  rc = group_cipher_decrypt(cipher.get(), msg->get(), nullptr, &plain);
  if (rc < 0) return Fail(GroupError(store, "failed to decrypt group message", rc));
  // The library's plaintext buffer is zeroed when freed; the caller gets its own copy, made before
  // this owner goes out of scope.
  std::unique_ptr<signal_buffer, SignalFree<signal_buffer, signal_buffer_bzero_free>> buf(plain);
  return store::CopyBuffer(plain);
}

Result<Bytes> CreateSenderKeyDistribution(const SignalStore& store, const std::string& group,
                                          const types::SignalAddress& own) {
  group_session_builder* builder_raw = nullptr;
  int rc = group_session_builder_create(&builder_raw, store.get(), GlobalSignalContext());
  if (rc < 0) return Fail(SignalError("failed to create group session builder", rc));
  GroupSessionBuilderPtr builder(builder_raw);
  signal_protocol_sender_key_name name = View(group, own);
  sender_key_distribution_message* raw = nullptr;
  // When a key already exists for the name, the library describes that one instead of making
  // another, so repeated calls don't rotate the key.
  rc = group_session_builder_create_session(builder.get(), &raw, &name);
  if (rc < 0) return Fail(GroupError(store, "failed to create sender key", rc));
  SignalPtr<sender_key_distribution_message> msg(raw);
  // The cast is valid because the library's message structs begin with the common
  // ciphertext_message. The serialized buffer belongs to msg and is copied before msg is released.
  return store::CopyBuffer(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(msg.get())));
}

Result<Bytes> EncryptGroupMessage(const SignalStore& store, const std::string& group, const types::SignalAddress& own,
                                  ByteView plaintext) {
  signal_protocol_sender_key_name name = View(group, own);
  group_cipher* cipher_raw = nullptr;
  int rc = group_cipher_create(&cipher_raw, store.get(), &name, GlobalSignalContext());
  if (rc < 0) return Fail(SignalError("failed to create group cipher", rc));
  GroupCipherPtr cipher(cipher_raw);
  ciphertext_message* raw = nullptr;
  // Encrypting also moves the stored chain key forward, so a call changes the store and the same
  // plaintext gives a different message next time.
  rc = group_cipher_encrypt(cipher.get(), plaintext.data(), plaintext.size(), &raw);
  if (rc < 0) return Fail(GroupError(store, "failed to encrypt group message", rc));
  SignalPtr<ciphertext_message> msg(raw);
  return store::CopyBuffer(ciphertext_message_get_serialized(msg.get()));
}

}  // namespace kestrel::e2e
