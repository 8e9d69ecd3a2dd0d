// Download, verification and decryption of 64 MiB from the loopback media
// host into a file, as a ratio to the same work done the plainest way in the
// same run: one libcurl GET of the same URL over TLS into memory, the raw
// OpenSSL work on the bytes (SHA-256 of the body, HMAC-SHA256 of
// IV||ciphertext, AES-256-CBC decryption, SHA-256 of the plaintext) and one
// write of the plaintext to a file: counter "x_raw". The sides take turns
// going first.
// The peak memory of a download of 8 MiB and of 64 MiB, each measured in a
// child process of its own as the rise above what it inherited: counters
// "peak_8MiB_KiB" and "peak_64MiB_KiB".
#include <curl/curl.h>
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
  std::string ca_pem;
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
    w->ca_pem = tls->ca_pem;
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

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Bytes*>(user);
  body->insert(body->end(), data, data + size * count);
  return size * count;
}

// The plainest download: a GET into memory (its buffer already grown), the raw work, one write of the plaintext.
void RawDownload(World& w, const MediaPath& path, const MediaKeys& keys, Bytes& body, Bytes& scratch) {
  body.clear();
  const std::string url = "https://" + w.server->host() + path.DirectPath + "&hash=" +
                          Base64UrlEncode(path.FileEncSHA256) + "&mms-type=" + path.MMSType + "&__wa-mms=";
  CURL* c = curl_easy_init();
  curl_blob ca{w.ca_pem.data(), w.ca_pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // The headers the media host asks of every download.
  curl_slist* headers = curl_slist_append(nullptr, "Origin: https://web.whatsapp.com");
  headers = curl_slist_append(headers, "Referer: https://web.whatsapp.com/");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || status != 200 || body.size() != w.large_stored.size()) {
    std::fprintf(stderr, "raw download failed: %s, status %ld\n", curl_easy_strerror(rc), status);
    std::abort();
  }
  RawWork(body, keys, scratch);
  const size_t ct = body.size() - kMACLength;
  const size_t plain = ct - scratch[ct - 1];
  const std::string name = w.dir + "/raw";
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (size_t done = 0; fd >= 0 && done < plain;) {
    const ssize_t n = ::write(fd, scratch.data() + done, plain - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  ::unlink(name.c_str());
}

void BM_DownloadVerifyDecrypt64MiBToFile(benchmark::State& state) {
  World& w = TheWorld();
  auto keys = *ExpandMediaKey(w.large.MediaKey, w.large.Type);
  Bytes scratch(w.large_stored.size());
  Bytes body;
  body.reserve(w.large_stored.size());
  double download_ns = 0, raw_ns = 0;
  bool raw_first = false;
  auto raw_side = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    RawDownload(w, w.large, keys, body, scratch);
    raw_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    if (raw_first) raw_side();
    const auto t0 = std::chrono::steady_clock::now();
    DownloadToFile(w, w.large);
    download_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    if (!raw_first) raw_side();
    raw_first = !raw_first;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * kMiB));
  state.counters["x_raw"] = raw_ns > 0 ? download_ns / raw_ns : 0;
  state.counters["aim_x_raw"] = 1.2;
  state.counters["peak_8MiB_KiB"] = static_cast<double>(PeakInChild([&] { DownloadToFile(w, w.small); }));
  state.counters["peak_64MiB_KiB"] = static_cast<double>(PeakInChild([&] { DownloadToFile(w, w.large); }));
}
BENCHMARK(BM_DownloadVerifyDecrypt64MiBToFile)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace kestrel::media

BENCHMARK_MAIN();
