// The media half of a received message: one "attachment" record that describes the file and carries a download
// handle, and the download of that handle into a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "protocol/media/downloadable.h"
#include "protocol/media/media.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::session {

class Handler;

// Where the record goes: the chat and sender addresses in text form, as the message's text record names them.
struct AttachmentOrigin {
  std::string chat;
  std::string sender;
  bool is_group = false;
};

// The last present of image, video, round video, audio, sticker and document wins. Nothing without one. When the
// handle table is full the caption and a line saying the attachment could not be kept are shown instead.
void handle_attachment(Handler& h, const WAWebProtobufsE2E::Message& content, std::string_view message_id,
                       int64_t timestamp, const AttachmentOrigin& origin);

// Downloads into path: the missing folders are made (0755), the media is verified and decrypted as it arrives into
// a temporary file beside path (0600, never through a symlink), which replaces path only once every check passed.
// On failure nothing is left at or beside path.
Status download_attachment(Handler& h, const Context& ctx, const std::string& path, const media::Downloadable& msg,
                           const media::DownloadProgress& progress = {});

}  // namespace kestrel::session
