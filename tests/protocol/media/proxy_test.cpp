// A proxied account reaches the media hosts through the proxy (microsocks on
// loopback) and never directly.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/protocol/media/media_fixture.h"
#include "tests/service/proxy_process.h"

namespace kestrel::media {
namespace {

// microsocks with a user and password.
struct Socks {
  explicit Socks(const std::filesystem::path& log)
      : port(sim::FreePort()),
        process({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "kestrel", "-P", "pw"},
                port, log) {}
  bool ready() const { return process.ready(); }
  std::string Output() const { return process.Output(); }
  uint16_t port;
  sim::ProxyProcess process;
};

class Proxied : public MediaFixture {};

TEST_F(Proxied, DownloadsGoThroughTheProxyAndNeverAroundIt) {
  Socks socks(h.dir.path() / "microsocks.log");
  ASSERT_TRUE(socks.ready());
  const Bytes plain = Pattern(4096);
  Downloadable d = UploadOf(plain, kMediaImage);
  const size_t gets_before = first->Count("GET") + second->Count("GET");

  ASSERT_TRUE(h.client->SetProxyAddress("socks5://kestrel:pw@127.0.0.1:" + std::to_string(socks.port)));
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
  for (const std::string& address : {"socks5://kestrel:wrong@127.0.0.1:" + std::to_string(socks.port),
                                     "http://127.0.0.1:" + std::to_string(sim::FreePort())}) {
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
