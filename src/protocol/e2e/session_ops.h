// The Signal library's session operations over a SignalStore: building a
// session from a fetched bundle, and the one-to-one cipher.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "protocol/e2e/prekey_bundle.h"
#include "protocol/e2e/signal_store.h"

namespace kestrel::e2e {

extern const Error kErrUntrustedIdentity;  // "untrusted identity"
extern const Error kErrOldCounter;         // "received message with old counter" (a replay)

// Wire names of the two message kinds.
inline constexpr std::string_view kMessageTypePreKey = "pkmsg";
inline constexpr std::string_view kMessageTypeWhisper = "msg";

struct Ciphertext {
  std::string Type;  // "pkmsg" or "msg"
  Bytes Data;
};

// Verifies the signed prekey, checks and saves the identity, runs X3DH and
// stores the new session. The library's untrusted-identity result is
// kErrUntrustedIdentity.
Status ProcessPreKeyBundle(const SignalStore& store, const types::SignalAddress& address, const PreKeyBundle& bundle);

// Reads the bytes as the library does before any session is touched. Fails
// with "failed to parse prekey message: %w" / "failed to parse normal
// message: %w" around the library's error (SignalCodeError).
Status ParsePreKeyMessage(ByteView data);
Status ParseMessage(ByteView data);

Result<Ciphertext> EncryptMessage(const SignalStore& store, const types::SignalAddress& address, ByteView plaintext);
Result<Bytes> DecryptPreKeyMessage(const SignalStore& store, const types::SignalAddress& address, ByteView data);
Result<Bytes> DecryptMessage(const SignalStore& store, const types::SignalAddress& address, ByteView data);

}  // namespace kestrel::e2e
