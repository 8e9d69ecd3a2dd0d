// The real client connected to the simulated service, with media transfer
// installed and two simulated media hosts over HTTPS that share one CA.
// Media waits run on a stepping clock of the test: a wait is recorded and
// passes at once, so retry delays are checked without sleeping.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "protocol/media/client_adapter.h"
#include "protocol/media/media.h"
#include "tests/service/media/media_conn_answer.h"
#include "tests/service/media/media_server.h"
#include "tests/service/node/client_harness.h"

namespace kestrel::media {

// Now() moves only by Advance and by the waits it is asked for.
class SteppingClock final : public Clock {
 public:
  time_point Now() const override {
    std::lock_guard<std::mutex> g(mu_);
    return time_point{} + std::chrono::hours(1) + elapsed_;
  }
  std::chrono::system_clock::time_point WallNow() const override {
    std::lock_guard<std::mutex> g(mu_);
    return wall_ + elapsed_;
  }
  Status Sleep(const Context& ctx, duration d) override {
    if (ctx.Done()) return Fail(ctx.Err().value_or(kErrCanceled));
    std::lock_guard<std::mutex> g(mu_);
    waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    elapsed_ += d;
    return Ok();
  }
  void Advance(duration d) {
    std::lock_guard<std::mutex> g(mu_);
    elapsed_ += d;
  }
  std::vector<std::chrono::seconds> TakeWaits() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(waits_, {});
  }

 private:
  mutable std::mutex mu_;
  const std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
  duration elapsed_{0};
  std::vector<std::chrono::seconds> waits_;
};

// The client's adapter with the test's clock for media waits and TTLs.
class SteppedHost final : public MediaHost {
 public:
  SteppedHost(core::Client& client, std::shared_ptr<SteppingClock> clock) : inner_(client), clock_(std::move(clock)) {}
  const LoggerPtr& Log() override { return inner_.Log(); }
  ClockPtr Clock() override { return clock_; }
  Result<binary::Node> SendIQ(const Context& ctx, core::InfoQuery q) override {
    return inner_.SendIQ(ctx, std::move(q));
  }
  bool DispatchEvent(const events::Event& e) override { return inner_.DispatchEvent(e); }
  HTTPSettings HTTP() override { return inner_.HTTP(); }
  WebOptions Web() override { return inner_.Web(); }
  std::string CompanionMetaNonce() override { return inner_.CompanionMetaNonce(); }
  void SetNotificationHandler(std::string type, NotificationFunc h) override {
    inner_.SetNotificationHandler(std::move(type), std::move(h));
  }

 private:
  MediaClientAdapter inner_;
  std::shared_ptr<SteppingClock> clock_;
};

class MediaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tls = sim::MakeTestTls();
    ASSERT_TRUE(tls) << tls.error().Message();
    auto a = sim::MediaServer::Start(*tls);
    auto b = sim::MediaServer::Start(*tls);
    ASSERT_TRUE(a && b);
    first = std::move(*a);
    second = std::move(*b);
    ASSERT_TRUE(h.client);
    h.client->Transport.extra_ca_pem = tls->ca_pem;
    script = sim::MediaConnScript::Install(*h.router, sim::MediaConnAnswer{{first->host(), second->host()}});
    host = std::make_unique<SteppedHost>(*h.client, clock);
    media = std::make_unique<Media>(*host);
  }

  // Uploads plaintext and returns what a message of that upload carries.
  Downloadable UploadOf(ByteView plaintext, const MediaType& type, UploadResponse* out = nullptr) {
    UploadResponse up;
    auto st = media->Upload(Context(), plaintext, type, up);
    EXPECT_TRUE(st) << st.error().Message();
    if (out) *out = up;
    Downloadable d;
    d.TypeName = "*test";
    d.DirectPath = up.DirectPath;
    d.MediaKey = up.MediaKey;
    d.FileSHA256 = up.FileSHA256;
    d.FileEncSHA256 = up.FileEncSHA256;
    d.FileLength = up.FileLength;
    d.Type = type;
    return d;
  }

  // Downloads into a fresh temporary file and reads it back; one_pass: verified and decrypted as it arrives, with
  // the plaintext lengths that progress reported.
  Result<Bytes> DownloadViaFile(const Downloadable& d, bool one_pass = false,
                                std::vector<uint64_t>* progress = nullptr) {
    std::string path = (h.dir.path() / "download.XXXXXX").string();
    int fd = ::mkstemp(path.data());
    if (fd < 0) return Fail(Error::New("mkstemp failed"));
    FdFile file(fd);
    auto st = one_pass ? media->DownloadDecryptedToFile(Context(), d, file,
                                                        [progress](uint64_t n) {
                                                          if (progress) progress->push_back(n);
                                                        })
                       : media->DownloadToFile(Context(), d, file);
    Bytes out;
    if (st) {
      auto size = file.Size();
      out.resize(size ? *size : 0);
      auto got = file.ReadAt(0, out);
      if (!got || *got != out.size()) st = Fail(Error::New("read back failed"));
    }
    ::close(fd);
    ::unlink(path.c_str());
    if (!st) return Fail(st.error());
    return out;
  }

  sim::ClientHarness h;
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  std::unique_ptr<sim::MediaServer> first, second;
  std::shared_ptr<sim::MediaConnScript> script;
  std::unique_ptr<SteppedHost> host;
  std::unique_ptr<Media> media;
};

inline Bytes Pattern(size_t n, uint8_t seed = 7) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

}  // namespace kestrel::media
