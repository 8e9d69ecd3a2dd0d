// The contacts' media: a small file of each kind made when it is sent (JPEG and PNG through gdk-pixbuf, WebP, Ogg,
// MP3, MP4 and PDF bytes written by hand), sealed under a fresh media key, stored on the simulated media host and
// sent as a media message, one-to-one or in the console's group.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "tests/service/media/media_conn_answer.h"
#include "tests/service/media/media_server.h"
#include "tests/service/node/node_router.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::sim {

struct ConsoleContacts;
struct PairSuccessOptions;

// image (JPEG), png, video, round (video note), voice (Opus voice note), audio (MP3), sticker (WebP), document
// (report.final.pdf), titled (a document with only the title notes.txt), unnamed (a document with neither).
enum class SimMediaKind { kImage, kPng, kVideo, kRound, kVoice, kAudio, kSticker, kDocument, kTitled, kUnnamed };

std::optional<SimMediaKind> ParseSimMediaKind(std::string_view name);

// The file of a kind; size (videos and documents) pads it to that many bytes, 0 keeps it small.
Result<Bytes> SimMediaFile(SimMediaKind kind, size_t size = 0);

class SimMediaOut {
 public:
  // Stores on media when given (a host the media connection already names), else on a host of its own that answers
  // the media connection queries.
  static Result<std::shared_ptr<SimMediaOut>> Start(NodeRouter& router, MediaServer* media = nullptr);

  // The own host's CA (empty when the host is shared), for the client's trust anchors.
  const std::string& ca_pem() const { return tls_.ca_pem; }
  MediaServer& server() { return *server_; }

  // The message of a file of this kind with its caption (kinds without captions ignore it), stored on the host.
  Result<WAWebProtobufsE2E::Message> Message(SimMediaKind kind, const std::string& caption, size_t size = 0);
  // The same for bytes of the caller's, with the fields of the kind.
  Result<WAWebProtobufsE2E::Message> MessageOf(SimMediaKind kind, const Bytes& plaintext, const std::string& caption);

 private:
  TestTls tls_;
  std::unique_ptr<MediaServer> own_;
  MediaServer* server_ = nullptr;
  std::shared_ptr<MediaConnScript> conn_;
};

// "media NAME KIND[:SIZE] [CAPTION]" (one-to-one) and "group-media NAME KIND[:SIZE] [CAPTION]" (in the group).
// False when the line is neither.
bool HandleMediaConsoleLine(NodeRouter& router, const PairSuccessOptions& options, ConsoleContacts& contacts,
                            const std::string& line, std::ostream& out);
extern const char* const kMediaConsoleHelp;

}  // namespace kestrel::sim
