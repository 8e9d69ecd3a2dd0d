// Media types: the HKDF info text that expands a media key, and the mms type
// that names the kind of blob in media URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace google::protobuf {
class Message;
}

namespace kestrel::media {

struct MediaType {
  std::string_view Info;     // "WhatsApp Image Keys"
  std::string_view MMSType;  // "image"
  friend bool operator==(const MediaType&, const MediaType&) = default;
};

inline constexpr MediaType kMediaImage{"WhatsApp Image Keys", "image"};
inline constexpr MediaType kMediaVideo{"WhatsApp Video Keys", "video"};
inline constexpr MediaType kMediaAudio{"WhatsApp Audio Keys", "audio"};
inline constexpr MediaType kMediaDocument{"WhatsApp Document Keys", "document"};
inline constexpr MediaType kMediaHistory{"WhatsApp History Keys", "md-msg-hist"};
inline constexpr MediaType kMediaAppState{"WhatsApp App State Keys", "md-app-state"};
inline constexpr MediaType kMediaStickerPack{"WhatsApp Sticker Pack Keys", "sticker-pack"};
inline constexpr MediaType kMediaLinkThumbnail{"WhatsApp Link Thumbnail Keys", "thumbnail-link"};

inline constexpr MediaType kAllMediaTypes[] = {kMediaImage,   kMediaVideo,    kMediaAudio,       kMediaDocument,
                                               kMediaHistory, kMediaAppState, kMediaStickerPack, kMediaLinkThumbnail};

// The media type with this info text; nothing for an unknown text.
std::optional<MediaType> MediaTypeByInfo(std::string_view info);

// The media type a message kind uses (by its schema name), or nothing.
std::optional<MediaType> MediaTypeForMessage(const google::protobuf::Message& msg);

}  // namespace kestrel::media
