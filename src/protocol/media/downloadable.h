// What a download needs from a media message: its direct path, key and
// hashes, read from any message record that has the shared media fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "protocol/media/media_type.h"

namespace google::protobuf {
class Message;
}

namespace kestrel::media {

struct Downloadable {
  std::string TypeName;  // for errors: "*WAWebProtobufsE2E.ImageMessage"
  std::string DirectPath;
  Bytes MediaKey;
  Bytes FileSHA256;
  Bytes FileEncSHA256;
  // The plaintext length the record declares, when it gives one; it bounds
  // the body the server may send.
  std::optional<uint64_t> FileLength;
  // Set when the object names its media type itself; else taken from its kind.
  std::optional<MediaType> Type;
};

// Reads directPath, mediaKey, fileSHA256, fileEncSHA256 and fileLength (or
// fileSizeBytes) where the record has them; the media type from its kind.
Downloadable FromMessage(const google::protobuf::Message& msg);

}  // namespace kestrel::media
