#include "session/handle_attachment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include "base/encoding.h"
#include "base/format.h"
#include "protocol/media/media_file.h"
#include "session/download_handles.h"
#include "session/escape_text.h"
#include "session/file_names.h"
#include "session/handler.h"
#include "session/record_senders.h"

namespace kestrel::session {
namespace {

using google::protobuf::Message;

enum Kind : int8_t { kImage = 1, kVideo = 2, kAudio = 3, kDocument = 4, kSticker = 5 };

struct Chosen {
  Kind kind = kImage;
  const Message* media = nullptr;
  std::optional<std::string> mimetype;
  std::string sha256;
  uint64_t length = 0;
  std::string caption;
};

template <class M>
void Take(std::optional<Chosen>& chosen, bool present, const M& m, Kind kind) {
  if (!present) return;
  Chosen c;
  c.kind = kind;
  c.media = &m;
  if (m.has_mimetype()) c.mimetype = m.mimetype();
  c.sha256 = HexEncode(AsBytes(m.filesha256()));
  c.length = m.filelength();
  chosen = std::move(c);
}

template <class M>
void WithCaption(std::optional<Chosen>& chosen, bool present, const M& m, Kind kind) {
  Take(chosen, present, m, kind);
  if (present) chosen->caption = m.caption();
}

// A document's name splits at its last dot after the last slash; without one the MIME type names the extension.
void DocumentName(const WAWebProtobufsE2E::DocumentMessage& doc, const std::optional<std::string>& mimetype,
                  std::string& file_name, std::string& extension) {
  const std::string name = doc.filename().empty() ? doc.title() : doc.filename();
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  std::string stem = name;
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
  if (!caption.empty()) {
    purple_display_text_message(h.account, origin.chat, origin.is_group, false, origin.sender, std::nullopt,
                                message_id, timestamp, caption);
  }
  purple_display_system_message(h.account, origin.chat, origin.is_group,
                                "An attachment could not be kept for download: too many are waiting.");
}

Error Errno(const char* what) { return Errorf("%s: %s", what, std::strerror(errno)); }

// mkdir -p with mode 0755 for the folders that are missing.
Status MakeParents(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(Errno("failed to create folder"));
  }
  return Ok();
}

// A new file beside path that nobody else can have opened or linked: O_EXCL refuses an existing name or symlink.
Result<std::pair<int, std::string>> TemporaryBeside(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = dir + "." + base + ".";
    for (int i = 0; i < 8; ++i) name += kChars[random() % (sizeof kChars - 1)];
    name += ".part";
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, name);
    if (errno != EEXIST) return Fail(Errno("failed to create temporary file"));
  }
  return Fail(Error::New("failed to create temporary file: no free name"));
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
    extension = extension_from_mimetype(chosen->mimetype);
  }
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
  if (!h.media) return Fail(Error::New("media transfer is not available"));
  if (auto st = MakeParents(path); !st) return st;
  auto temp = TemporaryBeside(path);
  if (!temp) return Fail(temp.error());
  auto [fd, temp_path] = *temp;
  media::FdFile file(fd);
  Status st = h.media->DownloadDecryptedToFile(ctx, msg, file, progress);
  if (::close(fd) != 0 && st) st = Fail(Errno("failed to close file"));
  if (st && ::rename(temp_path.c_str(), path.c_str()) != 0) st = Fail(Errno("failed to move the download into place"));
  if (!st) ::unlink(temp_path.c_str());
  return st;
}

}  // namespace kestrel::session
