#include "session/send_file.h"

#include <sys/stat.h>

#include "base/format.h"
#include "protocol/media/media.h"
#include "session/add_to_cache.h"
#include "session/check_mp4.h"
#include "session/handler.h"
#include "session/image_preview.h"
#include "session/mime_sniff.h"
#include "session/opus_info.h"
#include "session/webp_info.h"

namespace kestrel::session {
namespace {

Result<media::UploadResponse> UploadAs(Handler& h, const Context& ctx, const FileSource& src,
                                       const media::MediaType& type, const SendProgress& progress) {
  if (!h.media) return Fail(Error::New("media transfer is not available"));
  media::UploadSource source;
  source.size = src.Size();
  source.read = [&src](uint64_t offset, uint8_t* buf, size_t n) { return src.ReadAt(offset, buf, n); };
  media::UploadResponse up;
  if (auto st = h.media->UploadStream(ctx, source, type, up, progress); !st) return Fail(st.error());
  return up;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The fields every media message carries, whatever their numbers in its kind.
template <class M>
void Fill(M& m, const media::UploadResponse& up, const std::string& mime) {
  m.set_url(up.URL);
  m.set_directpath(up.DirectPath);
  m.set_mediakey(Text(up.MediaKey));
  m.set_fileencsha256(Text(up.FileEncSHA256));
  m.set_filesha256(Text(up.FileSHA256));
  m.set_filelength(up.FileLength);
  m.set_mimetype(mime);
}

}  // namespace

std::string without_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::string(name);
  return std::string(name.substr(0, dot));
}

Result<Content> send_file_image(Handler& h, const Context& ctx, const FileSource& src, const std::string& mime,
                                const SendProgress& progress) {
  const auto preview = image_preview(src);
  auto up = UploadAs(h, ctx, src, media::kMediaImage, progress);
  if (!up) return Fail(up.error());
  Content c;
  auto* m = c.mutable_imagemessage();
  Fill(*m, *up, mime);
  if (preview) {
    m->set_width(preview->width);
    m->set_height(preview->height);
    if (!preview->jpeg.empty()) m->set_jpegthumbnail(preview->jpeg);
  }
  return c;
}

Result<Content> send_file_sticker(Handler& h, const Context& ctx, const FileSource& src, const std::string& mime,
                                  const SendProgress& progress) {
  auto head = ReadHead(src, kWebpHeaderLength);
  if (!head) return Fail(head.error());
  const WebpInfo info = webp_info(*head);
  auto up = UploadAs(h, ctx, src, media::kMediaImage, progress);
  if (!up) return Fail(up.error());
  Content c;
  auto* m = c.mutable_stickermessage();
  Fill(*m, *up, mime);
  m->set_width(info.ok ? info.width : 512);
  m->set_height(info.ok ? info.height : 512);
  m->set_isanimated(info.animated);
  return c;
}

Result<Content> send_file_video(Handler& h, const Context& ctx, const FileSource& src, const std::string& mime,
                                const SendProgress& progress) {
  auto info = read_mp4_boxes(src);
  auto up = UploadAs(h, ctx, src, media::kMediaVideo, progress);
  if (!up) return Fail(up.error());
  Content c;
  auto* m = c.mutable_videomessage();
  Fill(*m, *up, mime);
  if (info) {
    m->set_seconds(info->seconds);
    m->set_width(info->width);
    m->set_height(info->height);
  }
  return c;
}

Result<Content> send_file_audio(Handler& h, const Context& ctx, const FileSource& src, const std::string& mime,
                                uint32_t seconds, ByteView waveform, const SendProgress& progress) {
  auto up = UploadAs(h, ctx, src, media::kMediaAudio, progress);
  if (!up) return Fail(up.error());
  Content c;
  auto* m = c.mutable_audiomessage();
  Fill(*m, *up, mime);
  m->set_seconds(seconds);
  m->set_ptt(true);
  m->set_waveform(std::string(AsText(waveform)));
  return c;
}

Result<Content> send_file_document(Handler& h, const Context& ctx, const FileSource& src, const std::string& mime,
                                   const std::string& file_name, const SendProgress& progress) {
  auto up = UploadAs(h, ctx, src, media::kMediaDocument, progress);
  if (!up) return Fail(up.error());
  Content c;
  auto* m = c.mutable_documentmessage();
  Fill(*m, *up, mime);
  m->set_title(file_name);
  m->set_filename(file_name);
  return c;
}

Result<SentMessage> send_file_source(Handler& h, const Context& ctx, const types::JID& to, bool is_group,
                                     const FileSource& src, std::string_view file_name, bool documents_allowed,
                                     const SendProgress& progress, const Context* send_ctx) {
  if (src.Size() > kMaxSendFileSize) {
    return Fail(Errorf("the file is too large to send (%d bytes, at most %d)", src.Size(), kMaxSendFileSize));
  }
  auto head = ReadHead(src, kSniffLength);
  if (!head) return Fail(Errorf("failed to read file: %w", head.error()));
  const std::string mime = sniff_mime_type(*head);
  h.log->Infof("Attachment mime type is %s.", mime);

  std::optional<Result<Content>> built;
  // Voice notes and videos that fail their check become documents even where documents are not allowed otherwise.
  bool as_document = false;
  if (mime == "audio/ogg" || mime == "application/ogg") {
    const OpusInfo info = opusfile_get_info(src);
    h.log->Infof("Opus length is %d seconds.", info.length);
    if (info.length < 0) {
      h.log->Infof("An ogg audio file was provided, but it was invalid due to %v.",
                   Error::New("it is not a mono Opus stream"));
      as_document = true;
    } else {
      built =
          send_file_audio(h, ctx, src, "audio/ogg; codecs=opus",
                          static_cast<uint32_t>(std::min<int64_t>(info.length, UINT32_MAX)), info.waveform, progress);
    }
  } else if (mime == "image/png" || mime == "image/jpeg") {
    built = send_file_image(h, ctx, src, mime, progress);
  } else if (mime == "image/webp") {
    built = send_file_sticker(h, ctx, src, mime, progress);
  } else if (mime == "video/mp4") {
    if (auto st = check_mp4(src); !st) {
      h.log->Infof("An mp4 video file was provided, but it was invalid due to %v.", st.error());
      as_document = true;
    } else {
      built = send_file_video(h, ctx, src, "video/mp4", progress);
    }
  } else if (!documents_allowed) {
    return Fail(Error::New("sending file as document message has been suppressed"));
  } else {
    as_document = true;
  }
  std::string shown_name(file_name);
  if (as_document) {
    shown_name = without_extension(file_name);
    built = send_file_document(h, ctx, src, mime, shown_name, progress);
  }
  if (!*built) return Fail(Errorf("failed to upload file: %v", built->error()));
  Content& content = **built;

  auto sent = send_content(h.outgoing, send_ctx != nullptr ? *send_ctx : ctx, to, content);
  if (!sent) return Fail(Errorf("error sending file: %v", sent.error()));
  // The cache describes the message by its name.
  content.set_conversation(shown_name);
  types::MessageSource source;
  source.Chat = to;
  source.Sender = sent->Sender;
  source.IsFromMe = true;
  source.IsGroup = is_group;
  add_to_cache(h, content, sent->ID, sent->Timestamp, to, sent->Sender, source);
  return sent;
}

Result<SentMessage> send_file_bytes(Handler& h, const Context& ctx, const types::JID& to, bool is_group, ByteView bytes,
                                    std::string_view file_name, bool documents_allowed) {
  const BytesSource src(bytes);
  return send_file_source(h, ctx, to, is_group, src, file_name, documents_allowed);
}

std::string send_file(Handler& h, const Context& ctx, const types::JID& to, bool is_group, int fd,
                      std::string_view file_name, const SendProgress& progress, const Context* send_ctx) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Sprintf("Failed to open %s: %v", file_name, Error::New("not a regular file"));
  }
  const FdSource src(fd, static_cast<uint64_t>(st.st_size));
  auto sent = send_file_source(h, ctx, to, is_group, src, file_name, true, progress, send_ctx);
  return sent ? std::string() : sent.error().Message();
}

}  // namespace kestrel::session
