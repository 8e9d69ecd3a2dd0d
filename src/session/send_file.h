// Outgoing files: the sniffed type picks the message kind (voice note, image, sticker, video or document), the file
// is checked so that the phone can play it, uploaded encrypted, sent, and cached under its name.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "protocol/media/upload_stream.h"
#include "session/file_source.h"
#include "session/outgoing.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::session {

class Handler;

// Larger files are refused before anything is uploaded.
inline constexpr uint64_t kMaxSendFileSize = uint64_t{2} << 30;

using SendProgress = media::UploadProgress;
using Content = WAWebProtobufsE2E::Message;

// Sends the file under the descriptor (which it does not close; the file may be unlinked already) to `to`, with
// documents allowed. The error text, empty on success.
std::string send_file(Handler& h, const Context& ctx, const types::JID& to, bool is_group, int fd,
                      std::string_view file_name, const SendProgress& progress = {}, const Context* send_ctx = nullptr);

Result<SentMessage> send_file_bytes(Handler& h, const Context& ctx, const types::JID& to, bool is_group, ByteView bytes,
                                    std::string_view file_name, bool documents_allowed);
// send_ctx, when given, bounds the send after the upload: a transfer cancelled once its upload has ended still sends.
Result<SentMessage> send_file_source(Handler& h, const Context& ctx, const types::JID& to, bool is_group,
                                     const FileSource& src, std::string_view file_name, bool documents_allowed,
                                     const SendProgress& progress = {}, const Context* send_ctx = nullptr);

// The builders upload first; an upload error comes back as it is.
Result<Content> send_file_image(Handler& h, const Context& ctx, const FileSource& src, const std::string& mime,
                                const SendProgress& progress = {});
Result<Content> send_file_sticker(Handler& h, const Context& ctx, const FileSource& src, const std::string& mime,
                                  const SendProgress& progress = {});
Result<Content> send_file_video(Handler& h, const Context& ctx, const FileSource& src, const std::string& mime,
                                const SendProgress& progress = {});
Result<Content> send_file_audio(Handler& h, const Context& ctx, const FileSource& src, const std::string& mime,
                                uint32_t seconds, ByteView waveform, const SendProgress& progress = {});
Result<Content> send_file_document(Handler& h, const Context& ctx, const FileSource& src, const std::string& mime,
                                   const std::string& file_name, const SendProgress& progress = {});

// The name without its extension: the part from the last "." after the last "/" goes.
std::string without_extension(std::string_view name);

}  // namespace kestrel::session
