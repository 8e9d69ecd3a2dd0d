// A proxied account reaches the media hosts through the proxy (microsocks on
// loopback) and never directly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/protocol/media/media_fixture.h"

namespace kestrel::media {
namespace {

bool Listening(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// microsocks with a user and password, stopped by its pid.
class Socks {
 public:
  explicit Socks(std::filesystem::path log) : port_(FreePort()), log_(std::move(log)) {
    std::string port = std::to_string(port_);
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", port, "-u", "kestrel", "-P", "pw"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
    ready_ = sim::Eventually([&] { return Listening(port_); });
  }
  ~Socks() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string Output() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  uint16_t port_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class Proxied : public MediaFixture {};

TEST_F(Proxied, DownloadsGoThroughTheProxyAndNeverAroundIt) {
  Socks socks(h.dir.path() / "microsocks.log");
  ASSERT_TRUE(socks.ready());
  const Bytes plain = Pattern(4096);
  Downloadable d = UploadOf(plain, kMediaImage);
  const size_t gets_before = first->Count("GET") + second->Count("GET");

  ASSERT_TRUE(h.client->SetProxyAddress("socks5://kestrel:pw@127.0.0.1:" + std::to_string(socks.port())));
  auto through = media->Download(Context(), d);
  ASSERT_TRUE(through) << through.error().Message();
  EXPECT_EQ(*through, plain);
  auto to_file = DownloadViaFile(d);
  ASSERT_TRUE(to_file) << to_file.error().Message();
  EXPECT_EQ(*to_file, plain);
  EXPECT_EQ(first->Count("GET") + second->Count("GET"), gets_before + 2);
  EXPECT_TRUE(sim::Eventually([&] {
    return socks.Output().find("connected to 127.0.0.1:" + std::to_string(first->port())) != std::string::npos;
  })) << socks.Output();

  // A proxy that turns the client away leaves the media hosts untouched.
  for (const std::string& address : {"socks5://kestrel:wrong@127.0.0.1:" + std::to_string(socks.port()),
                                     "http://127.0.0.1:" + std::to_string(FreePort())}) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(h.client->SetProxyAddress(address));
    auto refused = media->Download(Context(), d);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message().find("wrong"), std::string::npos) << refused.error().Message();
    EXPECT_EQ(first->Count("GET") + second->Count("GET"), gets_before + 2);
    clock->TakeWaits();
  }
}

}  // namespace
}  // namespace kestrel::media
