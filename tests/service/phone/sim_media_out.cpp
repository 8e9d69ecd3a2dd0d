/*
 * Makes small synthetic files, seals and stores them on a media host, and wraps them in the
 * message a contact would send. SimMediaFile produces the bytes, and MessageOf seals them with a
 * fresh key, stores them and fills the protobuf for the kind. HandleMediaConsoleLine turns a typed
 * line into a kind, size and caption and sends the result through WriteFromContact. The table
 * kKinds ties each kind to its console word, MIME type and key text. Start must come first, since
 * it sets the server that messages are stored on.
 */
#include "tests/service/phone/sim_media_out.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include "base/format.h"
#include "tests/service/media/media_codec.h"
#include "tests/service/phone/phone_console.h"
#include "tests/service/sim_crypto.h"

namespace kestrel::sim {
namespace {

using WAWebProtobufsE2E::Message;

// The largest file a console line may ask for.
constexpr size_t kMaxConsoleSize = size_t{256} << 20;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

void Append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Most significant byte first, the order MP4 uses for its box sizes.
void Be32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Encodes a plain 16x12 picture in the given gdk-pixbuf format. The pixbuf is released before the
// result is examined, so both paths free it. On success the buffer belongs to the caller and is
// copied, then freed with g_free; on failure the GError is freed once its text has been copied.
Result<Bytes> Picture(const char* format) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 12);
  if (pixbuf == nullptr) return Fail(Error::New("cannot make a picture"));
  gdk_pixbuf_fill(pixbuf, 0x2a7ab0ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    std::string why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return Fail(Errorf("cannot write %s: %s", format, why));
  }
  Bytes out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

// A 1x1 lossless WebP.
Bytes WebP() {
  static constexpr uint8_t kWebP[] = {'R', 'I', 'F', 'F', 0x1a, 0,    0,    0,    'W',  'E',  'B',  'P',
                                      'V', 'P', '8', 'L', 0x0d, 0,    0,    0,    0x2f, 0,    0,    0,
                                      0x10, 0x07, 0x10, 0x11, 0x11, 0x88, 0x88, 0xfe, 0x07, 0};
  return Bytes(std::begin(kWebP), std::end(kWebP));
}

// The identification header page of an Ogg Opus stream (mono, 48 kHz); enough to be taken for one.
Bytes Opus() {
  Bytes out;
  // The length is given because the literal contains a zero byte, at which a view made from a
  // plain C string would end.
  Append(out, std::string_view("OggS\0\x02", 6));
  out.insert(out.end(), 8 + 4 + 4 + 4, 0);  // granule, serial, sequence, checksum
  out.push_back(1);                          // one segment
  // The segment's length, which must match what follows: 8 bytes of "OpusHead" and the 11 after
  // it.
  out.push_back(19);
  Append(out, "OpusHead");
  Append(out, std::string_view("\x01\x01\x38\x01\x80\xbb\x00\x00\x00\x00\x00", 11));
  return out;
}

// An MP4: its file-type box, then the media data box that fills it up to size.
Bytes Mp4(size_t size) {
  Bytes out;
  // The box size counts itself: 4 bytes of size, 8 of text, 4 of version and 8 of brands make 24.
  Be32(out, 24);
  Append(out, "ftypisom");
  Be32(out, 0x200);
  Append(out, "isomiso2");
  // Both box headers take 24 + 8 = 32 bytes. A size of 100 leaves 68 bytes of data and gives
  // exactly 100 in all; a size of 32 or less, 0 included, falls back to 64 bytes of data and a
  // file of 96.
  const size_t data = size > out.size() + 8 ? size - out.size() - 8 : 64;
  Be32(out, static_cast<uint32_t>(data + 8));
  Append(out, "mdat");
  for (size_t i = 0; i < data; ++i) out.push_back(static_cast<uint8_t>(i * 131 + 7));
  return out;
}

// Pads with letters until just the 6 bytes of the trailer are missing, so the file has exactly the
// size asked for. The opening text is 45 bytes, so smaller sizes, 0 included, give the minimum of
// 51.
Bytes Pdf(size_t size) {
  Bytes out = Text("%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n");
  while (out.size() + 6 < size) out.push_back(static_cast<uint8_t>('a' + out.size() % 26));
  Append(out, "\n%%EOF");
  return out;
}

// The name is both what ParseSimMediaKind accepts and what a console line uses. A new kind needs a
// row here as well as a case in SimMediaFile and MessageOf.
struct KindInfo {
  SimMediaKind kind;
  const char* name;
  const char* mimetype;
  const char* keys;  // the HKDF info text of its media type
};

constexpr KindInfo kKinds[] = {
    {SimMediaKind::kImage, "image", "image/jpeg", "WhatsApp Image Keys"},
    {SimMediaKind::kPng, "png", "image/png", "WhatsApp Image Keys"},
    {SimMediaKind::kVideo, "video", "video/mp4", "WhatsApp Video Keys"},
    {SimMediaKind::kRound, "round", "video/mp4", "WhatsApp Video Keys"},
    {SimMediaKind::kVoice, "voice", "audio/ogg; codecs=opus", "WhatsApp Audio Keys"},
    {SimMediaKind::kAudio, "audio", "audio/mpeg", "WhatsApp Audio Keys"},
    {SimMediaKind::kSticker, "sticker", "image/webp", "WhatsApp Image Keys"},
    {SimMediaKind::kDocument, "document", "application/pdf", "WhatsApp Document Keys"},
    {SimMediaKind::kTitled, "titled", "text/plain", "WhatsApp Document Keys"},
    {SimMediaKind::kUnnamed, "unnamed", "application/pdf", "WhatsApp Document Keys"},
};

// A kind without a row is treated as the first one, a JPEG image, and raises no error.
const KindInfo& Info(SimMediaKind kind) {
  for (const KindInfo& k : kKinds) {
    if (k.kind == kind) return k;
  }
  return kKinds[0];
}

// The fields every media message shares.
template <class M>
void Fill(M& m, const char* mimetype, const Bytes& plain, const Bytes& key, const Bytes& stored,
          const std::string& path) {
  m.set_mimetype(mimetype);
  // This hash and the length describe the plain file, while the encrypted hash further down covers
  // the sealed bytes as stored, which is what a receiver has before opening them.
  const Bytes sha = BlobSha256(plain);
  m.set_filesha256(std::string(sha.begin(), sha.end()));
  m.set_filelength(plain.size());
  m.set_mediakey(std::string(key.begin(), key.end()));
  const Bytes enc = BlobSha256(stored);
  m.set_fileencsha256(std::string(enc.begin(), enc.end()));
  m.set_directpath(path);
  m.set_mediakeytimestamp(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// "video:64M" gives 64 MiB; no size gives 0.
std::optional<std::pair<SimMediaKind, size_t>> ParseKindAndSize(const std::string& word) {
  // Without a colon the position is npos, and substr then yields the whole word as the kind.
  const size_t colon = word.find(':');
  auto kind = ParseSimMediaKind(word.substr(0, colon));
  if (!kind) return std::nullopt;
  if (colon == std::string::npos) return std::make_pair(*kind, size_t{0});
  char* end = nullptr;
  const std::string number = word.substr(colon + 1);
  unsigned long long size = std::strtoull(number.c_str(), &end, 10);
  // No digits after the colon, as in "video:", is an error and not a size of 0.
  if (end == number.c_str()) return std::nullopt;
  if (*end == 'K' || *end == 'k') size <<= 10, ++end;
  if (*end == 'M' || *end == 'm') size <<= 20, ++end;
  // Leftover text such as the B in "8MB" is refused. The limit itself is allowed, so "video:256M"
  // passes and "video:257M" does not.
  if (*end != '\0' || size > kMaxConsoleSize) return std::nullopt;
  return std::make_pair(*kind, static_cast<size_t>(size));
}

}  // namespace

const char* const kMediaConsoleHelp =
    "phone: \"media alice KIND [CAPTION]\" sends a file from a contact, \"group-media bob KIND [CAPTION]\" in the "
    "group; KIND is image, png, video, round, voice, audio, sticker, document, titled or unnamed, with \":SIZE\" "
    "(e.g. video:8M) for a larger video or document";

std::optional<SimMediaKind> ParseSimMediaKind(std::string_view name) {
  for (const KindInfo& k : kKinds) {
    if (name == k.name) return k.kind;
  }
  return std::nullopt;
}

// The size matters for the video and round kinds and for document and unnamed; the others have
// fixed content and ignore it.
Result<Bytes> SimMediaFile(SimMediaKind kind, size_t size) {
  switch (kind) {
    case SimMediaKind::kImage:
      return Picture("jpeg");
    case SimMediaKind::kPng:
      return Picture("png");
    case SimMediaKind::kVideo:
    case SimMediaKind::kRound:
      return Mp4(size);
    case SimMediaKind::kVoice:
      return Opus();
    case SimMediaKind::kAudio:
      return Text("ID3\x03\x00\x00\x00\x00\x00\x00\xff\xfb\x90\x64\x00\x00\x00\x00");
    case SimMediaKind::kSticker:
      return WebP();
    case SimMediaKind::kTitled:
      return Text("Notes from the meeting.\n");
    case SimMediaKind::kDocument:
    case SimMediaKind::kUnnamed:
      return Pdf(size);
  }
  // Reached for a value outside the enumerators, as every case above returns.
  return Fail(Error::New("unknown kind"));
}

// With a media server given, the object just borrows it, so the caller must keep it alive, and no
// connection script is installed. Without one, it makes test TLS material, starts a server of its
// own and installs a script on the router whose answer names that server's host.
Result<std::shared_ptr<SimMediaOut>> SimMediaOut::Start(NodeRouter& router, MediaServer* media) {
  auto out = std::make_shared<SimMediaOut>();
  if (media != nullptr) {
    out->server_ = media;
    return out;
  }
  auto tls = MakeTestTls();
  if (!tls) return Fail(tls.error());
  out->tls_ = std::move(*tls);
  auto server = MediaServer::Start(out->tls_);
  if (!server) return Fail(server.error());
  out->own_ = std::move(*server);
  // The plain pointer is what MessageOf uses in both modes; here it refers to the server that own_
  // holds.
  out->server_ = out->own_.get();
  out->conn_ = MediaConnScript::Install(router, MediaConnAnswer{{out->own_->host()}});
  return out;
}

Result<Message> SimMediaOut::Message(SimMediaKind kind, const std::string& caption, size_t size) {
  auto plain = SimMediaFile(kind, size);
  if (!plain) return Fail(plain.error());
  return MessageOf(kind, *plain, caption);
}

// Seals and stores before building the message, because the message needs the hash of the sealed
// bytes and the path the server gave them. Each call draws a new 32-byte key, so the same file
// sent twice has different keys. Captions are dropped for voice, audio and stickers.
Result<Message> SimMediaOut::MessageOf(SimMediaKind kind, const Bytes& plain, const std::string& caption) {
  const KindInfo& info = Info(kind);
  const Bytes key = RandomBytes(32);
  // The key text has to be the one the receiver uses for this medium, or the blob will not open;
  // stickers share the text of images.
  auto stored = SealMedia(plain, key, info.keys);
  if (!stored) return Fail(stored.error());
  const std::string path = server_->StoreRaw(*stored);
  WAWebProtobufsE2E::Message m;
  switch (kind) {
    case SimMediaKind::kImage:
    case SimMediaKind::kPng:
      Fill(*m.mutable_imagemessage(), info.mimetype, plain, key, *stored, path);
      if (!caption.empty()) m.mutable_imagemessage()->set_caption(caption);
      break;
    case SimMediaKind::kVideo:
      Fill(*m.mutable_videomessage(), info.mimetype, plain, key, *stored, path);
      if (!caption.empty()) m.mutable_videomessage()->set_caption(caption);
      break;
    case SimMediaKind::kRound:
      // A round video has the same file, MIME type and key text as an ordinary one; the message
      // field it sits in makes the difference.
      Fill(*m.mutable_ptvmessage(), info.mimetype, plain, key, *stored, path);
      if (!caption.empty()) m.mutable_ptvmessage()->set_caption(caption);
      break;
    case SimMediaKind::kVoice:
    case SimMediaKind::kAudio:
      Fill(*m.mutable_audiomessage(), info.mimetype, plain, key, *stored, path);
      // Voice and audio share one message type, and this flag marks the voice note.
      m.mutable_audiomessage()->set_ptt(kind == SimMediaKind::kVoice);
      break;
    case SimMediaKind::kSticker:
      Fill(*m.mutable_stickermessage(), info.mimetype, plain, key, *stored, path);
      break;
    case SimMediaKind::kDocument:
    case SimMediaKind::kTitled:
    case SimMediaKind::kUnnamed: {
      auto* doc = m.mutable_documentmessage();
      Fill(*doc, info.mimetype, plain, key, *stored, path);
      // The document kinds differ in what names them: document has a file name, titled just a
      // title, and unnamed neither.
      if (kind == SimMediaKind::kDocument) doc->set_filename("report.final.pdf");
      if (kind == SimMediaKind::kTitled) doc->set_title("notes.txt");
      if (!caption.empty()) doc->set_caption(caption);
      break;
    }
  }
  return m;
}

// Returns false for a line with another command, leaving it to other handlers. Once the command
// matches it returns true even when the line is malformed or the sending fails, and the outcome is
// written to out.
bool HandleMediaConsoleLine(NodeRouter& router, const PairSuccessOptions& options, ConsoleContacts& contacts,
                            const std::string& line, std::ostream& out) {
  std::istringstream words(line);
  std::string command, name, kind_word;
  words >> command;
  if (command != "media" && command != "group-media") return false;
  words >> name >> kind_word;
  std::string caption;
  // Takes the rest of the line, so a caption keeps its inner spaces: "media alice video:8M see
  // you" gives the caption "see you" once the leading space is trimmed.
  std::getline(words, caption);
  while (!caption.empty() && caption.front() == ' ') caption.erase(0, 1);
  auto kind = ParseKindAndSize(kind_word);
  // Missing words are left empty by the stream; an empty kind matches no row, so a bare "media"
  // ends here too.
  if (name.empty() || !kind) {
    out << "phone: usage: " << command << " NAME KIND[:SIZE] [CAPTION]" << std::endl;
    return true;
  }
  const bool in_group = command == "group-media";
  auto message = contacts.media->Message(kind->first, caption, kind->second);
  // A failure to build the message and a failure to send it end in the same status, so both are
  // reported in one place below.
  Status st = message ? WriteFromContact(router, options, contacts, name, *message, in_group)
                      : Fail(message.error());
  if (st) {
    out << "phone: " << name << " sent " << kind_word << (in_group ? " in " + std::string(kConsoleGroup) : "")
        << std::endl;
  } else {
    out << "phone: " << st.error().Message() << std::endl;
  }
  return true;
}

}  // namespace kestrel::sim
