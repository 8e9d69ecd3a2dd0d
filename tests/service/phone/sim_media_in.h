// What a contact makes of a media message the client sent it: it downloads the blob by the message's URL, checks
// the encrypted hash, the MAC and the plaintext hash with the service's own codec, and checks the message field by
// field number, the ones that must be absent included.
#pragma once

#include <string>

#include "base/error.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::sim {

// A one-line account of the medium ("image 1234 bytes image/png 40x30", "document report 17 bytes application/pdf",
// ...), or what is wrong with it.
Result<std::string> CheckReceivedMedia(const WAWebProtobufsE2E::Message& content);

}  // namespace kestrel::sim
