// Whether a typed link names a file small enough to send as the file, asked of a loopback HTTP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "linked_handler.h"
#include "session/link_message.h"

namespace kestrel::session {
namespace {

using testing::FakeAccount;
using testing::FakeHost;

// Answers every request with one fixed response until it is destroyed.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneAnswerServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      // The request head, read until its blank line (a HEAD request has no body).
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 5000) <= 0) break;
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      (void)!::write(client, response_.data(), response_.size());
      ::close(client);
    }
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

using LinkMessageTest = testing::LinkedHandlerTest;

TEST_F(LinkMessageTest, SmallFilesBehindALinkCount) {
  FakeHost::Get().SetSetting(FakeAccount(0), "embed-max-file-size", 1);  // MiB
  struct Case {
    std::string name;
    std::string response;
    bool link_only;
    std::string log = {};
  } cases[] = {
      {"small", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\nConnection: close\r\n\r\n", true},
      {"unknown length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true},
      {"too large", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\nConnection: close\r\n\r\n", false},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false,
       "returned status code 404."},
  };
  for (const auto& c : cases) {
    OneAnswerServer server(c.response);
    const std::string url = server.Url("/file.pdf");
    EXPECT_EQ(is_link_only_message(*h_, Context(), url), c.link_only) << c.name;
    EXPECT_EQ(server.requests(), 1) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged("HTTP HEAD request on '" + url + "' " + c.log)) << c.name;
    }
  }
}

TEST_F(LinkMessageTest, NoRequestUnlessTheTextCanBeALink) {
  OneAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(is_link_only_message(*h_, Context(), server.Url("/a")));  // embedding is off by default
  FakeHost::Get().SetSetting(FakeAccount(0), "embed-max-file-size", 5);
  EXPECT_FALSE(is_link_only_message(*h_, Context(), "htt"));
  EXPECT_FALSE(is_link_only_message(*h_, Context(), "see " + server.Url("/a")));
  EXPECT_FALSE(is_link_only_message(*h_, Context(), "ftp://127.0.0.1/a"));
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(LinkMessageTest, UnreachableServerIsNoLink) {
  FakeHost::Get().SetSetting(FakeAccount(0), "embed-max-file-size", 5);
  EXPECT_FALSE(is_link_only_message(*h_, Context(), "http://127.0.0.1:1/file"));
  EXPECT_TRUE(Logged("HTTP HEAD request on 'http://127.0.0.1:1/file' failed with "));
}

}  // namespace
}  // namespace kestrel::session
