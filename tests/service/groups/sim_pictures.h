// Profile pictures of the simulated service: it answers picture queries with
// a URL on an HTTPS picture host on 127.0.0.1 (certificate from a CA of its
// own), which serves a preview and a full-size PNG per picture id, honours
// If-Modified-Since, and fails the next downloads on request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "tests/service/media/media_server.h"
#include "tests/service/node/node_router.h"

namespace kestrel::sim {

inline constexpr char kSimPictureLastModified[] = "Mon, 01 Jan 2024 00:00:00 GMT";

// The PNG files the host serves: 1x1 for previews, 2x2 for full size.
const Bytes& SimPreviewPicture();
const Bytes& SimFullPicture();

class SimPictures {
 public:
  static Result<std::unique_ptr<SimPictures>> Start(NodeRouter& router);

  // What a client adds to its trust store for the picture host.
  const std::string& ca_pem() const { return tls_.ca_pem; }
  // The current picture id of a user ("pic-1" unless set).
  void SetPicture(const std::string& jid, const std::string& id);

  enum class Fault { kStatus, kOversize, kNotAnImage, kHangUp };
  // The next download is answered wrongly: a status with an error page, a
  // 200 with a body of `size` bytes, a 200 whose body is no image, or no
  // answer at all.
  void FailNextDownload(Fault fault, int status = 404, size_t size = 0);

  // Picture queries seen, as "JID TYPE EXISTING-ID".
  std::vector<std::string> Queries() const;
  // Downloads seen, as "TYPE/ID STATUS".
  std::vector<std::string> Downloads() const;

 private:
  SimPictures() = default;
  std::optional<binary::Node> AnswerQuery(const binary::Node& iq);
  RouteAnswer Serve(const MediaRequest& request);

  TestTls tls_;
  std::unique_ptr<MediaServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> ids_;
  struct PendingFault {
    Fault fault;
    int status;
    size_t size;
  };
  std::vector<PendingFault> faults_;
  std::vector<std::string> queries_;
  std::vector<std::string> downloads_;
};

}  // namespace kestrel::sim
