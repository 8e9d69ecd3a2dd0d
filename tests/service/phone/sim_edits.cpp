/*
 * Builds the protobuf messages for an edit or a deletion of one's own message. OwnMessageKey makes
 * the key, which the other two copy into a protocol message.
 */
#include "tests/service/phone/sim_edits.h"

#include <chrono>

namespace kestrel::sim {

WACommon::MessageKey OwnMessageKey(const std::string& chat, const std::string& id, const std::string& participant) {
  WACommon::MessageKey key;
  key.set_remotejid(chat);
  key.set_fromme(true);
  key.set_id(id);
  // Left unset when empty, because a set but empty field would still count as present.
  if (!participant.empty()) key.set_participant(participant);
  return key;
}

WAWebProtobufsE2E::Message EditMessage(const WACommon::MessageKey& key, const std::string& new_text,
                                       int64_t timestamp_ms) {
  // Zero stands for the current time, in milliseconds since the Unix epoch.
  if (timestamp_ms == 0) {
    timestamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  }
  WAWebProtobufsE2E::Message outer;
  WAWebProtobufsE2E::ProtocolMessage* protocol = outer.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
  *protocol->mutable_key() = key;
  protocol->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  protocol->mutable_editedmessage()->set_conversation(new_text);
  protocol->set_timestampms(timestamp_ms);
  return outer;
}

WAWebProtobufsE2E::Message RevokeMessage(const WACommon::MessageKey& key) {
  WAWebProtobufsE2E::Message message;
  WAWebProtobufsE2E::ProtocolMessage* protocol = message.mutable_protocolmessage();
  *protocol->mutable_key() = key;
  // Set explicitly although it is the default, so that the field is present in the message.
  protocol->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
  return message;
}

}  // namespace kestrel::sim
