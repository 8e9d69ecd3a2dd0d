/*
 * Derives the stanza attributes of a message from which fields of its protobuf are set. The edit
 * kind is read from the message as given, while the other functions first look through its
 * wrappers with unwrapForAttrs. The type builds on the media type, and the decrypt-failure check
 * on the edit kind. Tests run in order and the first match wins, so moving one can change the
 * result.
 */
#include "protocol/send/message_attrs.h"

#include <memory>

#include "protocol/core/types/events/message.h"

namespace kestrel::send {

namespace {

using WAWebProtobufsE2E::Message;
using WAWebProtobufsE2E::ProtocolMessage;

// Keep-in-chat type of undoing a keep for everyone.
constexpr int kUndoKeepForAll = 2;

}  // namespace

// The result refers into msg, or is msg itself when unwrapping yields nothing, so it must not
// outlive msg.
const Message& unwrapForAttrs(const Message& msg) {
  events::Message ev;
  // A view that does not own msg: the unwrapped pointer points into it.
  ev.RawMessage = std::shared_ptr<const Message>(std::shared_ptr<void>(), &msg);
  ev.UnwrapRaw();
  return ev.Message_ ? *ev.Message_ : msg;
}

std::string getMediaTypeFromMessage(const Message& outer) {
  const Message& m = unwrapForAttrs(outer);
  // An extended text counts as media only when it has a title; otherwise it falls through to the
  // empty string.
  if (m.has_extendedtextmessage() && m.extendedtextmessage().has_title()) return "url";
  if (m.has_imagemessage()) return "image";
  if (m.has_stickermessage()) return "sticker";
  if (m.has_documentmessage()) return "document";
  if (m.has_audiomessage()) return m.audiomessage().ptt() ? "ptt" : "audio";
  if (m.has_videomessage()) return m.videomessage().gifplayback() ? "gif" : "video";
  if (m.has_contactmessage()) return "vcard";
  if (m.has_contactsarraymessage()) return "contact_array";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_ordermessage()) return "order";
  if (m.has_productmessage()) return "product";
  if (m.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

std::string getTypeFromMessage(const Message& outer) {
  const Message& m = unwrapForAttrs(outer);
  if (m.has_reactionmessage() || m.has_encreactionmessage()) return "reaction";
  if (m.has_eventmessage() ||
      (m.has_secretencryptedmessage() &&
       m.secretencryptedmessage().secretenctype() == WAWebProtobufsE2E::SecretEncryptedMessage::EVENT_EDIT)) {
    return "event";
  }
  if (m.has_pollcreationmessage() || m.has_pollupdatemessage()) return "poll";
  // Whatever has a media type is "media": a text with a title (url) as well as a contact or a
  // list.
  if (!getMediaTypeFromMessage(m).empty()) return "media";
  return "text";
}

std::string getEditAttribute(const Message& m) {
  if (m.has_editedmessage() && m.editedmessage().has_message()) return getEditAttribute(m.editedmessage().message());
  // A protocol message with a key is decided here: revoking an own message gives 7, someone else's
  // 8. Its other types give an empty string without reaching the checks below.
  if (m.has_protocolmessage() && m.protocolmessage().has_key()) {
    const auto& pm = m.protocolmessage();
    if (pm.type() == ProtocolMessage::MESSAGE_EDIT && pm.has_editedmessage()) return "1";
    if (pm.type() == ProtocolMessage::REVOKE) return pm.key().fromme() ? "7" : "8";
    return "";
  }
  // An empty text takes the reaction back, and shares the value 7 with revoking an own message.
  if (m.has_reactionmessage() && m.reactionmessage().text().empty()) return "7";
  if (m.has_keepinchatmessage() && m.keepinchatmessage().key().fromme() &&
      m.keepinchatmessage().keeptype() == kUndoKeepForAll) {
    return "7";
  }
  if (m.has_pininchatmessage()) return "2";
  if (m.has_secretencryptedmessage() &&
      m.secretencryptedmessage().secretenctype() == WAWebProtobufsE2E::SecretEncryptedMessage::EVENT_EDIT) {
    return "1";
  }
  return "";
}

std::string getButtonTypeFromMessage(const Message& outer) {
  const Message& m = unwrapForAttrs(outer);
  if (m.has_buttonsmessage()) return "buttons";
  if (m.has_listmessage()) return "list";
  return "";
}

binary::AttrMap getButtonAttributes(const Message& outer) {
  const Message& m = unwrapForAttrs(outer);
  binary::AttrMap attrs;
  // The list record is kept as raw bytes here, so its list type is not read:
  // the node says only that it is a version-2 list.
  if (m.has_listmessage()) attrs["v"] = std::string("2");
  return attrs;
}

// A reaction with text has no edit kind, and getEditAttribute does not look at encrypted reactions
// or poll updates, hence the separate tests.
bool hidesDecryptFailure(const Message& msg) {
  const Message& m = unwrapForAttrs(msg);
  return !getEditAttribute(msg).empty() || m.has_reactionmessage() || m.has_encreactionmessage() ||
         m.has_pollupdatemessage();
}

}  // namespace kestrel::send
