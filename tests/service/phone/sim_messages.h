// Message stanzas that simulated contacts write to the linked companion: a
// one-to-one text (a prekey message until the contact has heard back, then a
// normal one), a group text (the sender key's distribution, then the
// sender-key message), a message typed on the own phone, a view-once message
// the companion cannot read, and the faults a real service can deliver.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"
#include "tests/service/phone/prekey_server.h"
#include "tests/service/phone/sim_contact.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::sim {

enum class StanzaFault {
  kNone,
  kCorruptCiphertext,   // one byte of the ciphertext flipped
  kBadPadding,          // the padding bytes disagree with the length byte
  kUnknownEncType,      // enc type "frob"
  kUnknownEncVersion,   // enc v "7"
  kUndecodablePayload,  // the plaintext is no message record
};

struct WriteOptions {
  std::string id;    // empty: a fresh one
  int64_t time = 0;  // Unix seconds; 0: now
  StanzaFault fault = StanzaFault::kNone;
  std::string push_name;  // empty: the contact's
};

// A message record with only the text.
WAWebProtobufsE2E::Message TextMessage(const std::string& text);

// The padding a sender adds: 1 to 15 bytes of the length.
Bytes PadPlaintext(const Bytes& plaintext);
// The padding taken off again: the last byte n closes n bytes of value n.
std::optional<Bytes> UnpadPlaintext(const Bytes& padded);

// The plaintext without that padding; nothing when the padding is wrong.
std::optional<Bytes> UnpadPlaintext(const Bytes& padded);

std::string NewStanzaID();

// What writes to one companion device: it opens sessions from the bundles the
// prekey server holds for that device.
class SimWriter {
 public:
  SimWriter(PreKeyServer& prekeys, types::JID companion) : prekeys_(prekeys), companion_(std::move(companion)) {}

  const types::JID& companion() const { return companion_; }

  // A one-to-one "message" stanza from the contact's device.
  Result<binary::Node> Direct(SimContact& from, const WAWebProtobufsE2E::Message& message,
                              const WriteOptions& options = {});
  // A group stanza: with the distribution (first message of this sender in
  // the group, or always when asked) as a pkmsg/msg payload, then the skmsg.
  Result<binary::Node> Group(SimContact& from, const types::JID& group, const WAWebProtobufsE2E::Message& message,
                             bool with_distribution, const WriteOptions& options = {});
  // An skmsg alone, encrypted with a sender key the companion never received.
  Result<binary::Node> GroupWithoutSenderKey(SimContact& from, const types::JID& group,
                                             const WAWebProtobufsE2E::Message& message,
                                             const WriteOptions& options = {});
  // A message typed on the own phone (from: the phone's device, a contact on
  // the own number): the content goes wrapped as a device-sent message.
  Result<binary::Node> FromOwnPhone(SimContact& phone, const types::JID& chat,
                                    const WAWebProtobufsE2E::Message& message, const WriteOptions& options = {});
  // A protocol message of the own phone to its companion (category "peer"), e.g. an app-state key share.
  Result<binary::Node> Peer(SimContact& phone, const WAWebProtobufsE2E::Message& message,
                            const WriteOptions& options = {});
  // A view-once message: the service holds only a placeholder for companions.
  binary::Node ViewOnceUnavailable(const SimContact& from, const WriteOptions& options = {}) const;

 private:
  Result<binary::Node> EncNode(SimContact& from, const WAWebProtobufsE2E::Message& message, StanzaFault fault);
  binary::Node Stanza(const types::JID& from, const std::string& type, const WriteOptions& options,
                      const std::string& push_name, binary::Nodes content) const;

  PreKeyServer& prekeys_;
  types::JID companion_;
};

}  // namespace kestrel::sim
