// Sending a 64 MiB video: the streamed upload from a file (two passes: hashes and sidecar, then encryption while
// sending) over TLS to the loopback media host, as a ratio to the same work done plainly in the same run (one read
// of the file into memory, SHA-256 of it, AES-256-CBC encryption, HMAC-SHA256, SHA-256 of the result and the
// sidecar HMACs, then one POST of the bytes from memory over TLS): counter "x_raw".
// The peak memory of an upload of 8 MiB and of 64 MiB, each in a child process of its own as the rise above what
// it inherited: counters "peak_8MiB_KiB" and "peak_64MiB_KiB".
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "protocol/media/http_fetch.h"
#include "protocol/media/media.h"
#include "protocol/media/media_cipher.h"
#include "protocol/media/media_keys.h"
#include "protocol/media/url_query.h"
#include "tests/service/media/media_server.h"

namespace kestrel::media {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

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

struct File {
  std::string path;
  int fd = -1;
  uint64_t size = 0;
};

File MakeFile(const std::string& dir, size_t size) {
  File f;
  f.path = dir + "/video-" + std::to_string(size);
  f.fd = ::open(f.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  Bytes chunk(kMiB);
  uint32_t x = 12345;
  for (size_t done = 0; done < size; done += chunk.size()) {
    for (auto& c : chunk) {
      x = x * 1103515245u + 12345u;
      c = static_cast<uint8_t>(x >> 16);
    }
    if (::write(f.fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
  }
  ::unlink(f.path.c_str());  // the descriptor keeps it
  f.size = size;
  return f;
}

struct World {
  std::unique_ptr<sim::MediaServer> server;
  std::unique_ptr<BenchHost> host;
  std::unique_ptr<Media> media;
  std::string ca;
  File small, large;
};

World& TheWorld() {
  static World* w = [] {
    auto* w = new World;
    auto tls = sim::MakeTestTls();
    if (!tls) std::abort();
    w->server = std::move(*sim::MediaServer::Start(*tls));
    w->ca = tls->ca_pem;
    w->host = std::make_unique<BenchHost>(w->server->host(), tls->ca_pem);
    w->media = std::make_unique<Media>(*w->host);
    char tmpl[] = "/tmp/kestrel-send-media-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    w->small = MakeFile(dir, 8 * kMiB);
    w->large = MakeFile(dir, 64 * kMiB);
    ::rmdir(dir.c_str());
    return w;
  }();
  return *w;
}

void Upload(World& w, const File& f) {
  UploadSource src;
  src.size = f.size;
  src.read = [fd = f.fd](uint64_t offset, uint8_t* buf, size_t n) -> Result<size_t> {
    const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got < 0) return Fail(Error::New("read failed"));
    return static_cast<size_t>(got);
  };
  UploadResponse up;
  auto st = w.media->UploadStream(Context(), src, kMediaVideo, up);
  if (!st) {
    std::fprintf(stderr, "upload failed: %s\n", st.error().Message().c_str());
    std::abort();
  }
}

// The same work plainly: the file read once into memory, hashed, encrypted with its MAC, hashed again, the sidecar,
// and the bytes posted from memory.
void RawWork(World& w, const File& f) {
  Bytes plain(f.size);
  if (::pread(f.fd, plain.data(), plain.size(), 0) != static_cast<ssize_t>(plain.size())) std::abort();
  uint8_t md[32];
  SHA256(plain.data(), plain.size(), md);
  auto keys = *ExpandMediaKey(Bytes(32, 9), kMediaVideo);
  const Bytes enc = *EncryptMedia(plain, keys);
  SHA256(enc.data(), enc.size(), md);
  benchmark::DoNotOptimize(*StreamingSidecar(enc, keys));
  const std::string token = Base64UrlEncode(ByteView(md, sizeof md));
  HTTPRequest req;
  req.method = "POST";
  req.url = "https://" + w.server->host() + "/mms/video/" + token + "?" +
            EncodeQuery({{"auth", "sim-upload-token"}, {"token", token}});
  req.headers = {{"Origin", "https://web.whatsapp.com"}, {"Referer", "https://web.whatsapp.com/"}};
  req.body = enc;
  auto resp = DoRequest(Context(), HTTPSettings{nullptr, w.ca}, req, [](ByteView) { return Ok(); }, 1 << 20);
  if (!resp || resp->status != 200) std::abort();
}

long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long PeakOfUploadInChild(World& w, const File& f) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long start = ResidentKiB();
    Upload(w, f);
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

void BM_SendVideo64MiB(benchmark::State& state) {
  World& w = TheWorld();
  double upload_ns = 0, raw_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Upload(w, w.large);
    auto t1 = std::chrono::steady_clock::now();
    RawWork(w, w.large);
    auto t2 = std::chrono::steady_clock::now();
    upload_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    raw_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * kMiB));
  state.counters["x_raw"] = raw_ns > 0 ? upload_ns / raw_ns : 0;
  state.counters["aim_x_raw"] = 1.3;
  state.counters["peak_8MiB_KiB"] = static_cast<double>(PeakOfUploadInChild(w, w.small));
  state.counters["peak_64MiB_KiB"] = static_cast<double>(PeakOfUploadInChild(w, w.large));
}
BENCHMARK(BM_SendVideo64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestrel::media

BENCHMARK_MAIN();
