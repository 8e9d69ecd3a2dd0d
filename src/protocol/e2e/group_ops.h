// The Signal library's sender-key operations over a SignalStore: storing a
// sender's key from its distribution message, and the group cipher.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "protocol/e2e/signal_store.h"

namespace kestrel::e2e {

extern const Error kErrNoSenderKey;  // "no sender key"
// The distribution bytes are no sender-key distribution message.
extern const Error kErrBadSenderKeyDistribution;  // "failed to parse sender key distribution message"

// Parses a distribution message and stores the sender key under (group, sender).
Status ProcessSenderKeyDistribution(const SignalStore& store, const std::string& group,
                                    const types::SignalAddress& sender, ByteView distribution);

// Reads the bytes as the library does before any key is looked up: "failed
// to parse group message: %w" around the library's error (SignalCodeError).
Status ParseGroupMessage(ByteView data);

// A sender-key message of sender in group. Without a stored key: kErrNoSenderKey;
// a replay: kErrOldCounter.
Result<Bytes> DecryptGroupMessage(const SignalStore& store, const std::string& group,
                                  const types::SignalAddress& sender, ByteView data);

// The own sender key of a group (created on first use) as a serialized
// distribution message for the other members.
Result<Bytes> CreateSenderKeyDistribution(const SignalStore& store, const std::string& group,
                                          const types::SignalAddress& own);

// The signed serialized sender-key message of a plaintext, under the own key.
Result<Bytes> EncryptGroupMessage(const SignalStore& store, const std::string& group, const types::SignalAddress& own,
                                  ByteView plaintext);

}  // namespace kestrel::e2e
