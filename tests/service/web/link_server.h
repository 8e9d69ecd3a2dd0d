// Plain HTTP on 127.0.0.1 for the targets of links the user types: fixed answers by path, redirects, bodies larger
// than their announced length, and bodies that stop halfway until the test lets them go on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrel::sim {

struct LinkAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Content-Length sent; unset: the body's own. Without a length the body ends with the connection.
  std::optional<uint64_t> announced = {};
  bool no_length = {};
  // Called after the first half of the body went out; the rest follows when it returns.
  std::function<void()> halfway = {};
};

struct LinkRequest {
  std::string method;
  std::string path;
};

class LinkServer {
 public:
  static Result<std::unique_ptr<LinkServer>> Start();
  ~LinkServer();
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  std::string Url(const std::string& path) const;
  void Set(const std::string& path, LinkAnswer answer);
  // A 302 to target (a path of this server or a whole URL).
  void Redirect(const std::string& path, const std::string& target);
  std::vector<LinkRequest> Requests() const;

 private:
  LinkServer() = default;
  void Loop();
  void Serve(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::map<std::string, LinkAnswer> answers_;
  std::vector<LinkRequest> requests_;
};

}  // namespace kestrel::sim
