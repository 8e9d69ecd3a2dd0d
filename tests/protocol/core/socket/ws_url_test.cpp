/*
 * Checks how WebSocket URLs are split for dialing and how the headers of the upgrade request are
 * put together.
 */
#include "protocol/core/socket/ws_url.h"

#include <gtest/gtest.h>

#include "protocol/core/socket/noise_dialer.h"

namespace kestrel::socket {
namespace {

TEST(WsURLTest, Parses) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    uint16_t port;
    std::string target;
    std::string host_header;
  };
  // The port defaults to 443 for wss and 80 for ws, and an empty path becomes a slash. The
  // brackets of an IPv6 address are dropped for dialing but stay in the host header, which also
  // shows a port that isn't the default.
  const Case cases[] = {
      {"wss://web.whatsapp.com/ws/chat", true, "web.whatsapp.com", 443, "/ws/chat", "web.whatsapp.com"},
      {"wss://example.org:8443/a?b=c", true, "example.org", 8443, "/a?b=c", "example.org:8443"},
      {"ws://127.0.0.1:5000/ws/chat", false, "127.0.0.1", 5000, "/ws/chat", "127.0.0.1:5000"},
      {"ws://[::1]:81", false, "::1", 81, "/", "[::1]:81"},
      {"ws://localhost", false, "localhost", 80, "/", "localhost"},
      {"ws://127.3.4.5/x", false, "127.3.4.5", 80, "/x", "127.3.4.5"},
  };
  for (const auto& c : cases) {
    auto u = ParseWsURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().Message();
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
  }
}

// Plain ws must name a loopback host exactly, so localhost.example.com doesn't pass. The wss
// entries fail for other reasons: no host, port 0, a port above 65535, or user information.
TEST(WsURLTest, PlainOnlyForLoopback) {
  for (const char* url :
       {"ws://web.whatsapp.com/ws/chat", "ws://10.0.0.1/", "ws://[2001:db8::1]/", "ws://localhost.example.com/",
        "http://127.0.0.1/", "wss://", "wss://host:0/", "wss://host:99999/", "wss://user@host/"}) {
    EXPECT_FALSE(ParseWsURL(url)) << url;
  }
}

TEST(UpgradeHeadersTest, ExtraHeadersReplaceSameNamedOnes) {
  auto headers = UpgradeHeaders("https://web.whatsapp.com", "agent/1", {{"pragma", "x"}, {"X-Extra", "1"}});
  HeaderList want = {{"Origin", "https://web.whatsapp.com"},
                     {"Cache-Control", "no-cache"},
                     {"Pragma", "x"},
                     {"User-Agent", "agent/1"},
                     {"X-Extra", "1"}};
  EXPECT_EQ(headers, want);
  auto no_agent = UpgradeHeaders("o", "", {});
  EXPECT_EQ(no_agent.size(), 3u);
}

}  // namespace
}  // namespace kestrel::socket
