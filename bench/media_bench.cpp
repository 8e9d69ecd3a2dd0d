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
#include "tests/service/media/media_codec.h"
#include "tests/service/media/media_server.h"

namespace kestrel::media {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

Bytes Pattern(size_t n) {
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

Blob Make(sim::MediaServer& server, size_t size) {
  Blob b;
  const Bytes key(32, 7);
  const Bytes plain = Pattern(size);
  b.stored = *sim::SealMedia(plain, key, kMediaDocument.Info);
  b.path.DirectPath = server.StoreRaw(b.stored);
  b.path.FileEncSHA256 = sim::BlobSha256(b.stored);
  b.path.FileSHA256 = sim::BlobSha256(plain);
  b.path.MediaKey = key;
  b.path.FileLength = size;
  b.path.Type = kMediaDocument;
  b.path.MMSType = "document";
  return b;
}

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

// The raw work on the stored bytes: what the download must do at least.
void RawWork(const Bytes& stored, const MediaKeys& keys, Bytes& scratch) {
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

long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// How far (KiB) the resident memory of a child rises above what it inherited
// while it does one download to a file.
long PeakOfDownloadInChild(World& w, const MediaPath& path) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long start = ResidentKiB();
    DownloadToFile(w, path);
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
  state.counters["peak_8MiB_KiB"] = static_cast<double>(PeakOfDownloadInChild(w, w.small));
  state.counters["peak_64MiB_KiB"] = static_cast<double>(PeakOfDownloadInChild(w, w.large));
}
BENCHMARK(BM_DownloadVerifyDecrypt64MiBToFile)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace kestrel::media

BENCHMARK_MAIN();
