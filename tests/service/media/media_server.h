// The simulated media host: HTTPS/1.1 on 127.0.0.1 with a certificate from
// the simulator's CA. It stores uploads by their encrypted hash, checks the
// upload token and the hash in download URLs, serves downloads and deletes,
// and fails on request.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "tests/service/test_ca.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kestrel::sim {

// One failure, spent by the next download (GET) that reaches the server.
struct MediaFault {
  enum Kind {
    kStatus,     // answer `status` (with Retry-After when set)
    kShortBody,  // declare the whole body, send half of it, close
    kLongBody,   // send `extra` more bytes than stored, declared
    kFlipByte,   // flip the byte at `offset` of the stored body
  };
  Kind kind = kStatus;
  int status = 503;
  std::string retry_after;
  size_t extra = 64;
  size_t offset = 0;

  static MediaFault Status(int status, std::string retry_after = "") {
    MediaFault f;
    f.status = status;
    f.retry_after = std::move(retry_after);
    return f;
  }
  static MediaFault Of(Kind kind, size_t offset = 0) {
    MediaFault f;
    f.kind = kind;
    f.offset = offset;
    return f;
  }
};

struct MediaRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  int status = 0;                              // what the server answered
};

// The answer of a route of a test's own (see AddRoute).
struct RouteAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool cut = false;      // declare the whole body, send half of it, close
  bool hang_up = false;  // close without answering
};
using MediaRoute = std::function<RouteAnswer(const MediaRequest& request)>;

struct MediaServerOptions {
  std::string auth = "sim-upload-token";  // the media connection's upload token
  std::string origin = "https://web.whatsapp.com";
};

class MediaServer {
 public:
  // Every server made from one TestTls shares its CA.
  static Result<std::unique_ptr<MediaServer>> Start(const TestTls& tls, MediaServerOptions options = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", as a media connection names it.
  std::string host() const;

  void AddFault(MediaFault fault);
  // Requests whose path starts with prefix go to route instead (no origin or
  // hash checks); they are recorded like the others.
  void AddRoute(std::string prefix, MediaRoute route);
  // Stores bytes as they are and returns their direct path.
  std::string StoreRaw(Bytes stored);
  // The stored bytes under this encrypted hash, if any.
  std::optional<Bytes> Stored(ByteView file_enc_sha256) const;
  std::vector<MediaRequest> Requests() const;
  size_t Count(const std::string& method) const;

 private:
  explicit MediaServer(MediaServerOptions options) : options_(std::move(options)) {}
  void AcceptLoop();
  void Serve(int fd);

 public:
  struct Answer;

 private:
  Answer Handle(MediaRequest& req, const std::string& body);
  std::string Record(Bytes stored, const std::string& token);

  MediaServerOptions options_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  bool stopping_ = false;  // under mu_

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Bytes>> blobs_;  // token -> stored bytes
  std::map<std::string, std::string> paths_;                   // direct path without query -> token
  std::deque<MediaFault> faults_;
  std::vector<std::pair<std::string, MediaRoute>> routes_;
  std::vector<MediaRequest> requests_;
  int next_id_ = 1;
};

// A loopback port that refuses connections while this object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string host() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kestrel::sim
