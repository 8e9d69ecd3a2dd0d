// What the media benchmarks share: a media host that answers only what a download needs, and blobs sealed and
// stored on the loopback media server.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "base/logger.h"
#include "protocol/media/media.h"
#include "protocol/media/media_keys.h"
#include "tests/service/media/media_codec.h"
#include "tests/service/media/media_server.h"

namespace kestrel::media {

inline Bytes Pattern(size_t n) {
  Bytes b(n);
  uint32_t x = 12345;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// Only what a download needs: the media connection and the HTTP settings.
class BenchHost final : public MediaHost {
 public:
  BenchHost(std::string host, std::string ca) : host_(std::move(host)), ca_(std::move(ca)) {}
  const LoggerPtr& Log() override { return log_; }
  ClockPtr Clock() override { return RealClock(); }
  Result<binary::Node> SendIQ(const Context&, core::InfoQuery) override {
    binary::Node conn{"media_conn",
                      {{"auth", "sim-upload-token"}, {"ttl", "3600"}, {"auth_ttl", "1"}, {"max_buckets", "1"}},
                      binary::Nodes{binary::Node{"host", {{"hostname", host_}}, {}}}};
    return binary::Node{"iq", {{"type", "result"}}, binary::Nodes{std::move(conn)}};
  }
  bool DispatchEvent(const events::Event&) override { return false; }
  HTTPSettings HTTP() override { return HTTPSettings{nullptr, ca_}; }
  WebOptions Web() override { return WebOptions{"https://web.whatsapp.com", "", false, "", ""}; }
  std::string CompanionMetaNonce() override { return ""; }
  void SetNotificationHandler(std::string, NotificationFunc) override {}

 private:
  std::string host_, ca_;
  LoggerPtr log_ = NewNoopLogger();
};

struct Blob {
  MediaPath path;
  Bytes stored;
};

// size bytes of a pattern, sealed as a medium of this type and stored on the server.
inline Blob Make(sim::MediaServer& server, size_t size, const MediaType& type = kMediaDocument) {
  Blob b;
  const Bytes key(32, 7);
  const Bytes plain = Pattern(size);
  b.stored = *sim::SealMedia(plain, key, type.Info);
  b.path.DirectPath = server.StoreRaw(b.stored);
  b.path.FileEncSHA256 = sim::BlobSha256(b.stored);
  b.path.FileSHA256 = sim::BlobSha256(plain);
  b.path.MediaKey = key;
  b.path.FileLength = size;
  b.path.Type = type;
  b.path.MMSType = std::string(type.MMSType);
  return b;
}

// The raw work on the stored bytes: what the download must do at least.
inline void RawWork(const Bytes& stored, const MediaKeys& keys, Bytes& scratch) {
  uint8_t md[32];
  SHA256(stored.data(), stored.size(), md);
  const size_t ct = stored.size() - kMACLength;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(mctx, keys.MACKey.data(), keys.MACKey.size(), params);
  EVP_MAC_update(mctx, keys.IV.data(), keys.IV.size());
  EVP_MAC_update(mctx, stored.data(), ct);
  size_t len = 0;
  EVP_MAC_final(mctx, md, &len, sizeof md);
  EVP_MAC_CTX_free(mctx);
  EVP_MAC_free(mac);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, keys.CipherKey.data(), keys.IV.data());
  EVP_CIPHER_CTX_set_padding(c, 0);
  int out = 0;
  EVP_DecryptUpdate(c, scratch.data(), &out, stored.data(), static_cast<int>(ct));
  EVP_CIPHER_CTX_free(c);
  SHA256(scratch.data(), ct - scratch[ct - 1], md);
  benchmark::DoNotOptimize(md);
}

inline long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// How far (KiB) the resident memory of a child rises above what it inherited
// while it runs fn once.
inline long PeakInChild(const std::function<void()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long start = ResidentKiB();
    fn();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    long kib = ru.ru_maxrss - start;
    (void)!::write(fds[1], &kib, sizeof kib);
    ::_exit(0);
  }
  ::close(fds[1]);
  long kib = -1;
  if (::read(fds[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return kib;
}

}  // namespace kestrel::media
