/*
 * Describes a message's media to the host and downloads it on request. handle_attachment chooses
 * one media part, derives a file name and extension, and enters the media in the download handle
 * table. Only when that succeeds does it build the record, so a full table is dealt with before
 * any text is copied for it. The record carries the handle that stands for the media, and
 * download_attachment fetches media into a path.
 */
#include "session/handle_attachment.h"

#include <optional>

#include "base/encoding.h"
#include "base/format.h"
#include "protocol/media/download_to_path.h"
#include "session/download_handles.h"
#include "session/escape_text.h"
#include "session/file_names.h"
#include "session/handler.h"
#include "session/record_senders.h"

namespace kestrel::session {
namespace {

using google::protobuf::Message;

// These values go to the host as the record's subtype, so renumbering them changes the records.
enum Kind : int8_t { kImage = 1, kVideo = 2, kAudio = 3, kDocument = 4, kSticker = 5 };

struct Chosen {
  Kind kind = kImage;
  // Points into the message being handled, so it is valid only as long as that message is.
  const Message* media = nullptr;
  // Unset when the message names no type; the record then carries a null mimetype, not an empty
  // text.
  std::optional<std::string> mimetype;
  std::string sha256;
  uint64_t length = 0;
  std::string caption;
};

// An absent part leaves the choice alone. A present one replaces it as a whole, so no caption or
// type of an earlier part survives.
template <class M>
void Take(std::optional<Chosen>& chosen, bool present, const M& m, Kind kind) {
  if (!present) return;
  Chosen c;
  c.kind = kind;
  c.media = &m;
  if (m.has_mimetype()) c.mimetype = m.mimetype();
  // Two hex digits per byte: a 32-byte digest becomes 64 characters.
  c.sha256 = HexEncode(AsBytes(m.filesha256()));
  c.length = m.filelength();
  chosen = std::move(c);
}

template <class M>
void WithCaption(std::optional<Chosen>& chosen, bool present, const M& m, Kind kind) {
  Take(chosen, present, m, kind);
  // The check keeps an absent part from overwriting an earlier part's caption, or from
  // dereferencing an empty choice.
  if (present) chosen->caption = m.caption();
}

// A document's name splits at its last dot after the last slash; without one the MIME type names the extension.
void DocumentName(const WAWebProtobufsE2E::DocumentMessage& doc, const std::optional<std::string>& mimetype,
                  std::string& file_name, std::string& extension) {
  const std::string name = doc.filename().empty() ? doc.title() : doc.filename();
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  std::string stem = name;
  // The extension keeps its dot: "report.tar.gz" gives the stem "report.tar" and ".gz". In
  // "v1.2/report" the dot comes before the slash, so the whole name is the stem and the MIME type
  // decides.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    extension = name.substr(dot);
    stem = name.substr(0, dot);
  } else {
    extension = extension_from_mimetype(mimetype);
  }
  file_name = sanitize_file_name(stem);
}

void CouldNotKeep(Handler& h, const AttachmentOrigin& origin, std::string_view message_id, int64_t timestamp,
                  const std::string& caption) {
  h.log->Warnf("Download handle table is full (%d entries); attachment of message %s dropped.", kMaxDownloadHandles,
               message_id);
  // The caption normally travels inside the attachment record; without that record it would be
  // lost, so it goes out as a text message. It arrives here already escaped.
  if (!caption.empty()) {
    purple_display_text_message(h.account, origin.chat, origin.is_group, false, origin.sender, std::nullopt,
                                message_id, timestamp, caption);
  }
  purple_display_system_message(h.account, origin.chat, origin.is_group,
                                "An attachment could not be kept for download: too many are waiting.");
}

}  // namespace

void handle_attachment(Handler& h, const WAWebProtobufsE2E::Message& content, std::string_view message_id,
                       int64_t timestamp, const AttachmentOrigin& origin) {
  std::optional<Chosen> chosen;
  WithCaption(chosen, content.has_imagemessage(), content.imagemessage(), kImage);
  WithCaption(chosen, content.has_videomessage(), content.videomessage(), kVideo);
  WithCaption(chosen, content.has_ptvmessage(), content.ptvmessage(), kVideo);
  Take(chosen, content.has_audiomessage(), content.audiomessage(), kAudio);
  Take(chosen, content.has_stickermessage(), content.stickermessage(), kSticker);
  WithCaption(chosen, content.has_documentmessage(), content.documentmessage(), kDocument);
  if (!chosen) return;

  std::string file_name;
  std::string extension;
  if (chosen->kind == kDocument) {
    DocumentName(content.documentmessage(), chosen->mimetype, file_name, extension);
  } else {
    // For kinds other than documents file_name stays empty, and only the extension is derived.
    extension = extension_from_mimetype(chosen->mimetype);
  }
  // Escaped once here, for both the attachment record and the fallback text.
  const std::string caption = escape_text(chosen->caption);
  auto handle = DownloadHandles::Get().Add(h.account, media::FromMessage(*chosen->media));
  if (!handle) return CouldNotKeep(h, origin, message_id, timestamp, caption);

  lark_message record{};
  record.account = h.account;
  record.msgtype = LARK_MESSAGE_ATTACHMENT;
  record.subtype = chosen->kind;
  record.remoteJid = CopyText(origin.chat);
  record.senderJid = CopyText(origin.sender);
  record.isGroup = origin.is_group ? 1 : 0;
  record.timestamp = timestamp;
  record.messageId = CopyText(message_id);
  record.filename = CopyText(file_name);
  record.extension = CopyText(extension);
  record.mimetype = chosen->mimetype ? CopyText(*chosen->mimetype) : nullptr;
  record.hash_hex = CopyText(chosen->sha256);
  record.filesize = chosen->length;
  record.text = CopyText(caption);
  record.download_handle = *handle;
  lark_process_message_bridge(record);
}

Status download_attachment(Handler& h, const Context& ctx, const std::string& path, const media::Downloadable& msg,
                           const media::DownloadProgress& progress) {
  // Checked first, so that without media transfer the call fails before path is touched.
  if (!h.media) return Fail(Error::New("media transfer is not available"));
  return media::DownloadToPath(*h.media, ctx, msg, path, progress);
}

}  // namespace kestrel::session
