// A received 64 MiB video saved by the template path: downloaded over TLS from the loopback media host on a lane
// thread, verified and decrypted as it arrives into a temporary file beside the destination and renamed into place,
// its completion handed to a GLib main loop that keeps a 1 ms timer running, as the host's does.
//   x_raw: its time as a ratio to the same work done plainly in the same run (a raw TLS receive of the same bytes
//          into memory, SHA-256 of the body, HMAC-SHA256, AES-256-CBC decryption, SHA-256 of the plaintext, one
//          write of the file); aim: within 1.2
//   max_stall_ms: the longest gap between two timer dispatches of the main loop while the download ran; aim: under 10
//   peak_8MiB_KiB, peak_64MiB_KiB: the rise of resident memory during one download, each in a child process; aim: flat
#include <glib.h>
#include <openssl/evp.h>

#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/encoding.h"
#include "bench/media_bench_host.h"
#include "protocol/media/download_to_path.h"
#include "protocol/media/http_fetch.h"

namespace kestrel::media {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = size_t{1} << 20;

struct World {
  std::unique_ptr<sim::MediaServer> server;
  std::unique_ptr<BenchHost> host;
  std::unique_ptr<Media> media;
  Blob small, large;
  std::string ca;
  std::string dir;
};

World& TheWorld() {
  static World* w = [] {
    auto* w = new World;
    auto tls = sim::MakeTestTls();
    if (!tls) std::abort();
    w->ca = tls->ca_pem;
    w->server = std::move(*sim::MediaServer::Start(*tls));
    w->host = std::make_unique<BenchHost>(w->server->host(), tls->ca_pem);
    w->media = std::make_unique<Media>(*w->host);
    w->small = Make(*w->server, 8 * kMiB, kMediaVideo);
    w->large = Make(*w->server, 64 * kMiB, kMediaVideo);
    char tmpl[] = "/tmp/kestrel-attachment-bench-XXXXXX";
    w->dir = mkdtemp(tmpl);
    std::atexit([] { ::rmdir(TheWorld().dir.c_str()); });
    return w;
  }();
  return *w;
}

Downloadable Message(const MediaPath& p) {
  Downloadable d;
  d.TypeName = "*bench";
  d.DirectPath = p.DirectPath;
  d.MediaKey = p.MediaKey;
  d.FileSHA256 = p.FileSHA256;
  d.FileEncSHA256 = p.FileEncSHA256;
  d.FileLength = p.FileLength;
  d.Type = p.Type;
  return d;
}

std::string Destination(const World& w) { return w.dir + "/chat/video.mp4"; }

void Remove(const World& w) {
  ::unlink(Destination(w).c_str());
  ::rmdir((w.dir + "/chat").c_str());
}

// The download on a lane thread, its end handed to the main loop; the longest gap between timer dispatches.
struct Run {
  Clock::time_point last;
  Clock::duration max_gap{0};
  GMainLoop* loop = nullptr;
  Status status;
};

double DownloadThroughMainLoop(World& w, const Blob& blob, Clock::duration* max_stall) {
  Run run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  run.last = Clock::now();
  const guint timer = g_timeout_add(
      1,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        const auto now = Clock::now();
        r->max_gap = std::max(r->max_gap, now - r->last);
        r->last = now;
        return G_SOURCE_CONTINUE;
      },
      &run);
  const auto t0 = Clock::now();
  std::thread lane([&] {
    run.status = DownloadToPath(*w.media, Context(), Message(blob.path), Destination(w));
    g_idle_add(
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<Run*>(data)->loop);
          return G_SOURCE_REMOVE;
        },
        &run);
  });
  g_main_loop_run(run.loop);
  const auto t1 = Clock::now();
  lane.join();
  g_source_remove(timer);
  g_main_loop_unref(run.loop);
  if (!run.status) {
    std::fprintf(stderr, "download failed: %s\n", run.status.error().Message().c_str());
    std::abort();
  }
  if (max_stall != nullptr) *max_stall = std::max(*max_stall, run.max_gap);
  Remove(w);
  return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

// The same bytes received plainly over TLS, the same crypto, one write of the plaintext.
double RawReceiveAndWork(World& w, const Blob& blob, Bytes& scratch) {
  const auto t0 = Clock::now();
  Bytes body;
  body.reserve(blob.stored.size());
  HTTPRequest req;
  req.url = "https://" + w.server->host() + blob.path.DirectPath + "&hash=" +
            Base64UrlEncode(blob.path.FileEncSHA256) + "&mms-type=video&__wa-mms=";
  req.headers = {{"Origin", "https://web.whatsapp.com"}, {"Referer", "https://web.whatsapp.com/"}};
  auto resp = DoRequest(
      Context(), HTTPSettings{nullptr, w.ca}, req,
      [&](ByteView piece) {
        body.insert(body.end(), piece.begin(), piece.end());
        return Ok();
      },
      body.capacity());
  if (!resp || resp->status != 200) std::abort();
  auto keys = *ExpandMediaKey(blob.path.MediaKey, blob.path.Type);
  RawWork(body, keys, scratch);
  const std::string out = w.dir + "/raw";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const size_t plain = body.size() - kMACLength - scratch[body.size() - kMACLength - 1];
  if (fd < 0 || ::write(fd, scratch.data(), plain) != static_cast<ssize_t>(plain)) std::abort();
  ::close(fd);
  ::unlink(out.c_str());
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void BM_Attachment64MiBVideoByTemplate(benchmark::State& state) {
  World& w = TheWorld();
  Bytes scratch(w.large.stored.size());
  double attachment_ns = 0, raw_ns = 0;
  Clock::duration stall{0};
  for (auto _ : state) {
    attachment_ns += DownloadThroughMainLoop(w, w.large, &stall);
    raw_ns += RawReceiveAndWork(w, w.large, scratch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * kMiB));
  state.counters["x_raw"] = raw_ns > 0 ? attachment_ns / raw_ns : 0;
  state.counters["max_stall_ms"] = std::chrono::duration<double, std::milli>(stall).count();
  state.counters["peak_8MiB_KiB"] =
      static_cast<double>(PeakInChild([&] { DownloadThroughMainLoop(w, w.small, nullptr); }));
  state.counters["peak_64MiB_KiB"] =
      static_cast<double>(PeakInChild([&] { DownloadThroughMainLoop(w, w.large, nullptr); }));
}
BENCHMARK(BM_Attachment64MiBVideoByTemplate)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
}  // namespace kestrel::media

BENCHMARK_MAIN();
