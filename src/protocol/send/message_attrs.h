// The attributes a message stanza carries about its content: the message
// type, the media type, the edit kind and the button kind.
#pragma once

#include <string>

#include "protocol/core/binary/node.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::send {

// The content under the wrappers that do not change what is sent (ephemeral,
// view-once, device-sent and the like).
const WAWebProtobufsE2E::Message& unwrapForAttrs(const WAWebProtobufsE2E::Message& msg);

// "reaction", "event", "poll", "media" or "text".
std::string getTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
// Empty when the message has no media type.
std::string getMediaTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
// Empty for a message that is no edit.
std::string getEditAttribute(const WAWebProtobufsE2E::Message& msg);
// "buttons", "list" or empty.
std::string getButtonTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
binary::AttrMap getButtonAttributes(const WAWebProtobufsE2E::Message& msg);

// Messages whose failed decryption the recipient should not show.
bool hidesDecryptFailure(const WAWebProtobufsE2E::Message& msg);

}  // namespace kestrel::send
