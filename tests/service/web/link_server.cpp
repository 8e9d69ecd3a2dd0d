/*
 * Answers HTTP requests on a loopback port from one background thread, one connection at a time.
 * Start opens the socket and launches Loop, which accepts a connection, lets Serve read the
 * request and write the answer, then closes it. The test's threads fill the answer table and read
 * the request log while that thread runs, so both share a mutex with the stop flag.
 */
#include "tests/service/web/link_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"

namespace kestrel::sim {
namespace {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a client that hung up into a failed send instead of a SIGPIPE that would
    // end the test process. send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

Result<std::unique_ptr<LinkServer>> LinkServer::Start() {
  std::unique_ptr<LinkServer> s(new LinkServer());
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so bind picks a free one, and getsockname writes it back into
  // addr for port_.
  if (s->listen_fd_ < 0 || ::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(s->listen_fd_, 16) != 0 || ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Errorf("link server: no loopback listener: %s", std::strerror(errno)));
  }
  s->port_ = ntohs(addr.sin_port);
  // Started last, once the socket and port are set. The raw pointer stays valid because the
  // destructor joins the thread before the object goes away.
  s->thread_ = std::thread([p = s.get()] { p->Loop(); });
  return s;
}

LinkServer::~LinkServer() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  // The lock is released by now, as Loop needs it to see the flag. Closing the socket only after
  // the join keeps Loop from polling a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string LinkServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LinkServer::Set(const std::string& path, LinkAnswer answer) {
  std::lock_guard<std::mutex> g(mu_);
  answers_[path] = std::move(answer);
}

void LinkServer::Redirect(const std::string& path, const std::string& target) {
  LinkAnswer a;
  a.status = 302;
  a.headers.emplace_back("Location", target);
  Set(path, std::move(a));
}

std::vector<LinkRequest> LinkServer::Requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

void LinkServer::Loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long an idle loop takes to notice stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    ::close(fd);
  }
}

void LinkServer::Serve(int fd) {
  // One request per connection; its head ends at the blank line.
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    pollfd c{fd, POLLIN, 0};
    if (::poll(&c, 1, 5000) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  LinkRequest req;
  const size_t sp1 = head.find(' ');
  const size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  req.method = head.substr(0, sp1);
  req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  LinkAnswer answer;
  {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(req);
    // The lookup drops the query: "/a?x=1" finds the answer set for "/a", while the logged request
    // keeps the whole path.
    auto it = answers_.find(req.path.substr(0, req.path.find('?')));
    if (it != answers_.end()) {
      // Copied so that sending needs no lock; halfway may then block, or call Set and Requests,
      // without a deadlock.
      answer = it->second;
    } else {
      answer.status = 404;
    }
  }
  std::string out = Sprintf("HTTP/1.1 %d %s\r\nConnection: close\r\n", answer.status, Reason(answer.status));
  for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
  if (!answer.no_length) {
    out += Sprintf("Content-Length: %d\r\n", answer.announced.value_or(answer.body.size()));
  }
  out += "\r\n";
  if (!SendAll(fd, out) || req.method == "HEAD") return;
  // Rounded down: a body of 5 bytes sends 2 before halfway runs and 3 after it.
  const size_t half = answer.body.size() / 2;
  if (!SendAll(fd, std::string_view(answer.body).substr(0, half))) return;
  if (answer.halfway) answer.halfway();
  SendAll(fd, std::string_view(answer.body).substr(half));
}

}  // namespace kestrel::sim
