// Download, verification and decryption of 64 MiB from the loopback media
// host into a file, as a ratio to the raw OpenSSL work on the same bytes in
// the same run (SHA-256 of the body, HMAC-SHA256 of IV||ciphertext,
// AES-256-CBC decryption, SHA-256 of the plaintext): counter "x_raw".
// The peak memory of a download of 8 MiB and of 64 MiB, each measured in a
// child process of its own as the rise above what it inherited: counters
// "peak_8MiB_KiB" and "peak_64MiB_KiB".
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/encoding.h"
#include "protocol/media/media.h"
#include "protocol/media/media_keys.h"
#include "bench/media_bench_host.h"

namespace kestrel::media {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

struct World {
  std::unique_ptr<sim::MediaServer> server;
  std::unique_ptr<BenchHost> host;
  std::unique_ptr<Media> media;
  MediaPath small, large;  // 8 and 64 MiB
  Bytes large_stored;
  std::string dir;
};

World& TheWorld() {
  static World* w = [] {
    auto* w = new World;
    auto tls = sim::MakeTestTls();
    if (!tls) std::abort();
    w->server = std::move(*sim::MediaServer::Start(*tls));
    w->host = std::make_unique<BenchHost>(w->server->host(), tls->ca_pem);
    w->media = std::make_unique<Media>(*w->host);
    w->small = Make(*w->server, 8 * kMiB).path;
    Blob large = Make(*w->server, 64 * kMiB);
    w->large = large.path;
    w->large_stored = std::move(large.stored);
    char tmpl[] = "/tmp/kestrel-media-bench-XXXXXX";
    w->dir = mkdtemp(tmpl);
    // The scratch directory goes with the process (children leave by _exit).
    std::atexit([] { ::rmdir(TheWorld().dir.c_str()); });
    return w;
  }();
  return *w;
}

void DownloadToFile(World& w, const MediaPath& path) {
  std::string name = w.dir + "/out";
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  FdFile file(fd);
  auto st = w.media->DownloadMediaWithPathToFile(Context(), path, file);
  ::close(fd);
  ::unlink(name.c_str());
  if (!st) {
    std::fprintf(stderr, "download failed: %s\n", st.error().Message().c_str());
    std::abort();
  }
}

void BM_DownloadVerifyDecrypt64MiBToFile(benchmark::State& state) {
  World& w = TheWorld();
  auto keys = *ExpandMediaKey(w.large.MediaKey, w.large.Type);
  Bytes scratch(w.large_stored.size());
  double download_ns = 0, raw_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    DownloadToFile(w, w.large);
    auto t1 = std::chrono::steady_clock::now();
    RawWork(w.large_stored, keys, scratch);
    auto t2 = std::chrono::steady_clock::now();
    download_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    raw_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * kMiB));
  state.counters["x_raw"] = raw_ns > 0 ? download_ns / raw_ns : 0;
  state.counters["peak_8MiB_KiB"] = static_cast<double>(PeakInChild([&] { DownloadToFile(w, w.small); }));
  state.counters["peak_64MiB_KiB"] = static_cast<double>(PeakInChild([&] { DownloadToFile(w, w.large); }));
}
BENCHMARK(BM_DownloadVerifyDecrypt64MiBToFile)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace kestrel::media

BENCHMARK_MAIN();
