/*
 * Finds a media type from its HKDF info text or from the kind of protobuf message that carries the
 * media.
 */
#include "protocol/media/media_type.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace kestrel::media {

std::optional<MediaType> MediaTypeByInfo(std::string_view info) {
  for (const auto& t : kAllMediaTypes) {
    if (t.Info == info) return t;
  }
  return std::nullopt;
}

std::optional<MediaType> MediaTypeForMessage(const google::protobuf::Message& msg) {
  const std::string& name = msg.GetDescriptor()->name();
  // Compares the short schema name, without its package. Stickers share the image type, while a
  // sticker pack has its own; link thumbnails are reachable only by info text.
  if (name == "ImageMessage" || name == "StickerMessage" || name == "StickerMetadata") {
    return kMediaImage;
  }
  if (name == "AudioMessage") return kMediaAudio;
  if (name == "VideoMessage") return kMediaVideo;
  if (name == "DocumentMessage") return kMediaDocument;
  if (name == "StickerPackMessage") return kMediaStickerPack;
  if (name == "HistorySyncNotification") return kMediaHistory;
  if (name == "ExternalBlobReference") return kMediaAppState;
  return std::nullopt;
}

}  // namespace kestrel::media
