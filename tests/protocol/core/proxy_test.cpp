// Connections through real loopback proxies started by the test: microsocks
// for SOCKS5 with a user and password, tinyproxy for HTTP CONNECT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/core/client.h"
#include "protocol/core/proxy_tunnel.h"
#include "tests/service/node/client_harness.h"
#include "tests/service/proxy_process.h"

namespace kestrel::core {
namespace {

using sim::FreePort;
using sim::Listening;
using sim::ProxyProcess;

// Echoes what one connection sends.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 10000) > 0) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) (void)::write(c, buf, n);
      }
      ::close(c);
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string ThroughTunnel(const TunnelSocket& t, const std::string& text) {
  if (::write(t.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  pollfd p{t.fd(), POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return "";
  char buf[256];
  ssize_t n = ::read(t.fd(), buf, sizeof buf);
  return n > 0 ? std::string(buf, n) : "";
}

// The SOCKS password needs percent-encoding in a proxy URL; tinyproxy's
// configuration takes only [-a-z0-9._] in a BasicAuth password.
constexpr const char* kSocksPassword = "s3cr:t@pw";
constexpr const char* kSocksPasswordEncoded = "s3cr%3At%40pw";
constexpr const char* kHttpPassword = "s3cr.t-pw";

class Proxies : public ::testing::Test {
 protected:
  void SetUp() override {
    socks_port = FreePort();
    socks = std::make_unique<ProxyProcess>(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u",
                                 "kestrel", "-P", kSocksPassword},
        socks_port, dir.path() / "microsocks.log");
    http_port = FreePort();
    conf = dir.path() / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << http_port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                        << "BasicAuth kestrel " << kHttpPassword << "\nDisableViaHeader Yes\nLogLevel Critical\n"
                        << "MaxClients 10\n";
    http = std::make_unique<ProxyProcess>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf.string()},
                                          http_port, dir.path() / "tinyproxy.log");
    ASSERT_TRUE(socks->ready()) << "microsocks did not start: " << socks->Output();
    ASSERT_TRUE(http->ready()) << "tinyproxy did not start: " << http->Output();
  }

  ProxyURL Socks(std::string password = kSocksPassword) {
    return ProxyURL{"socks5h", "127.0.0.1", socks_port, "kestrel", std::move(password)};
  }
  ProxyURL Http(std::string password = kHttpPassword) {
    return ProxyURL{"http", "127.0.0.1", http_port, "kestrel", std::move(password)};
  }

  sim::HarnessDir dir;
  std::filesystem::path conf;
  uint16_t socks_port = 0, http_port = 0;
  std::unique_ptr<ProxyProcess> socks, http;
};

TEST_F(Proxies, TunnelsReachTheTargetWithEncodedCredentials) {
  for (const ProxyURL& proxy : {Socks(), Http()}) {
    EchoServer echo;
    auto tunnel = OpenProxyTunnel(Context(), proxy, "127.0.0.1", echo.port(), std::chrono::seconds(30));
    ASSERT_TRUE(tunnel) << proxy.Scheme << ": " << tunnel.error().Message();
    EXPECT_EQ(ThroughTunnel(*tunnel, "ping"), "ping") << proxy.Scheme;
  }
}

TEST_F(Proxies, WrongCredentialsFailWithAClearError) {
  for (const ProxyURL& proxy : {Socks("wrong"), Http("wrong")}) {
    EchoServer echo;
    auto tunnel = OpenProxyTunnel(Context(), proxy, "127.0.0.1", echo.port(), std::chrono::seconds(30));
    ASSERT_FALSE(tunnel) << proxy.Scheme;
    std::string text = tunnel.error().Message();
    EXPECT_NE(text.find("failed to open tunnel to 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find(proxy.Redacted()), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
  }
}

TEST_F(Proxies, ClientNeverFallsBackToADirectConnection) {
  for (bool socks5 : {true, false}) {
    sim::ClientHarness h(sim::HarnessOptions{true, false});
    std::string address = (socks5 ? "socks5://kestrel:wrong@127.0.0.1:" + std::to_string(socks_port)
                                  : "http://kestrel:wrong@127.0.0.1:" + std::to_string(http_port));
    ASSERT_TRUE(h.client->SetProxyAddress(address));
    auto st = h.client->Connect();
    ASSERT_FALSE(st);
    const std::string text = st.error().Message();
    EXPECT_NE(text.find("failed to open tunnel to "), std::string::npos) << text;
    EXPECT_NE(text.find(" through proxy "), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
    EXPECT_TRUE(h.service->Connections().empty()) << "connected around the proxy";
  }
}

TEST_F(Proxies, WebSocketReachesTheServiceThroughTheProxy) {
  for (bool socks5 : {true, false}) {
    sim::ClientHarness h(sim::HarnessOptions{true, false});
    std::string address =
        (socks5 ? "socks5://kestrel:" + std::string(kSocksPasswordEncoded) + "@127.0.0.1:" + std::to_string(socks_port)
                : "http://kestrel:" + std::string(kHttpPassword) + "@127.0.0.1:" + std::to_string(http_port));
    ASSERT_TRUE(h.client->SetProxyAddress(address));
    ASSERT_TRUE(h.client->Connect());
    EXPECT_TRUE(h.events.WaitFor<events::Connected>()) << address;
  }
}

}  // namespace
}  // namespace kestrel::core
