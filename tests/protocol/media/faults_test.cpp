// Failing media hosts: which errors end a download, which move on to the
// next host, and which are retried after which wait.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "protocol/media/download_to_path.h"
#include "protocol/media/http_fetch.h"
#include "protocol/media/media_errors.h"
#include "tests/protocol/media/media_fixture.h"
#include "tests/service/media/media_codec.h"

namespace kestrel::media {
namespace {

using namespace std::chrono_literals;
using sim::MediaFault;
using Waits = std::vector<std::chrono::seconds>;

class Faults : public MediaFixture {};

struct FaultCase {
  std::string name;
  std::vector<MediaFault> faults;  // on the first host
  std::string error;               // "" for success; else a text the error contains
  Waits waits;
  size_t first_gets;
  size_t second_gets;
};

TEST_F(Faults, StatusAndBodyFaultsEndRetryOrMoveOn) {
  const Bytes plain = Pattern(5000);
  Downloadable d = UploadOf(plain, kMediaDocument);
  // The second host holds the same blob, so a fallback can succeed.
  second->StoreRaw(*first->Stored(d.FileEncSHA256));
  Downloadable on_second = d;

  const std::vector<FaultCase> cases = {
      {"404 ends", {MediaFault::Status(404)}, "download failed with status code 404", {}, 1, 0},
      {"403 ends", {MediaFault::Status(403)}, "download failed with status code 403", {}, 1, 0},
      {"410 ends", {MediaFault::Status(410)}, "download failed with status code 410", {}, 1, 0},
      {"500 moves on", {MediaFault::Status(500)}, "", {}, 1, 1},
      {"429 retried", {MediaFault::Status(429)}, "", {1s}, 2, 0},
      {"502 retried", {MediaFault::Status(502)}, "", {1s}, 2, 0},
      {"504 twice", {MediaFault::Status(504), MediaFault::Status(504)}, "", {1s, 2s}, 3, 0},
      {"503 Retry-After", {MediaFault::Status(503, "3")}, "", {3s}, 2, 0},
      {"five 503 then next host", std::vector<MediaFault>(5, MediaFault::Status(503)), "", {1s, 2s, 3s, 4s, 5s}, 5, 1},
      {"short body retried", {MediaFault::Of(MediaFault::kShortBody)}, "", {1s}, 2, 0},
      {"long body moves on", {MediaFault::Of(MediaFault::kLongBody)}, "", {}, 1, 1},
      {"flipped ciphertext ends",
       {MediaFault::Of(MediaFault::kFlipByte, 3)},
       "hash of media ciphertext doesn't match",
       {},
       1,
       0},
  };
  for (bool to_file : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (to_file ? " (file)" : " (memory)"));
      size_t first_before = first->Count("GET"), second_before = second->Count("GET");
      for (const auto& f : c.faults) first->AddFault(f);
      auto got = to_file ? DownloadViaFile(d) : media->Download(Context(), d);
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, plain);
      } else {
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      }
      EXPECT_EQ(clock->TakeWaits(), c.waits);
      EXPECT_EQ(first->Count("GET") - first_before, c.first_gets);
      EXPECT_EQ(second->Count("GET") - second_before, c.second_gets);
    }
  }
  EXPECT_TRUE(
      h.log->Contains("Failed to download media due to network error: download failed with status code "
                      "503, retrying in 3s..."));
}

TEST_F(Faults, AFailureOnceTheHeadersAreInIsABodyTransferError) {
  first->AddRoute("/probe/", [](const sim::MediaRequest& r) {
    sim::RouteAnswer a;
    a.body = std::string(100, 'b');
    a.cut = r.target.ends_with("/cut");
    a.hang_up = r.target.ends_with("/silent");
    return a;
  });
  sim::RefusingPort refusing;
  struct Case {
    const char* name;
    std::string url;
    uint64_t max_body;
    bool in_body;
  };
  const Case cases[] = {
      {"body cut short", "https://" + first->host() + "/probe/cut", 1000, true},
      {"declared body too large", "https://" + first->host() + "/probe/big", 10, true},
      {"no answer", "https://" + first->host() + "/probe/silent", 1000, false},
      {"refused", "https://" + refusing.host() + "/probe/any", 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest get;
    get.url = c.url;
    auto got = DoRequest(
        Context(), host->HTTP(), get, [](ByteView) { return Ok(); }, c.max_body);
    ASSERT_FALSE(got);
    EXPECT_EQ(As<BodyTransferError>(got.error()) != nullptr, c.in_body) << got.error().Message();
  }
}

TEST_F(Faults, ARefusingHostIsRetriedThenTheNextOneServes) {
  sim::RefusingPort refusing;
  script->Set(sim::MediaConnAnswer{{first->host()}});
  const Bytes plain = Pattern(70000);
  Downloadable d = UploadOf(plain, kMediaVideo);
  script->Set(sim::MediaConnAnswer{{refusing.host(), first->host()}});
  ASSERT_TRUE(media->refreshMediaConn(Context(), true));
  clock->TakeWaits();
  auto got = media->Download(Context(), d);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, plain);
  EXPECT_EQ(clock->TakeWaits(), (Waits{1s, 2s, 3s, 4s, 5s}));
  EXPECT_TRUE(h.log->Contains("trying with next host..."));
}

TEST_F(Faults, VerificationFailuresNameTheirCause) {
  const Bytes plain = Pattern(100);
  Downloadable good = UploadOf(plain, kMediaImage);
  Bytes stored = *first->Stored(good.FileEncSHA256);

  struct Case {
    std::string name;
    std::function<void(Downloadable&)> edit;
    std::string error;
  };
  auto raw = [&](Bytes body) {
    return [this, body](Downloadable& d) {
      d.DirectPath = first->StoreRaw(body);
      d.FileEncSHA256 = sim::BlobSha256(body);
    };
  };
  Bytes bad_mac = stored;
  bad_mac.back() ^= 1;
  Bytes bad_cipher = stored;
  bad_cipher[5] ^= 1;
  const std::vector<Case> cases = {
      {"flipped MAC", raw(bad_mac), "invalid media hmac"},
      {"flipped ciphertext, matching hash", raw(bad_cipher), "invalid media hmac"},
      {"ten bytes", raw(Bytes(10, 1)), "file too short"},
      {"eleven bytes", raw(Bytes(11, 1)), "invalid media hmac"},
      {"flipped plaintext hash", [](Downloadable& d) { d.FileSHA256[0] ^= 1; },
       "hash of media plaintext doesn't match"},
      {"no plaintext hash", [](Downloadable& d) { d.FileSHA256.clear(); }, "hash of media plaintext doesn't match"},
      {"short checksum", [](Downloadable& d) { d.FileEncSHA256.resize(31); },
       "invalid checksum length: expected 32, got 31"},
      {"no slash", [](Downloadable& d) { d.DirectPath = "v/t62/x?a=b"; },
       "media download path does not start with slash: v/t62/x?a=b"},
      {"no path", [](Downloadable& d) { d.DirectPath.clear(); }, "no url present"},
      {"no type", [](Downloadable& d) { d.Type.reset(); }, "unknown media type *test"},
  };
  // The second host has none of these blobs; a case that moved on would end in a 404.
  script->Set(sim::MediaConnAnswer{{first->host()}});
  ASSERT_TRUE(media->refreshMediaConn(Context(), true));
  for (int mode : {0, 1, 2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (mode == 0 ? " (memory)" : mode == 1 ? " (file)" : " (one pass)"));
      Downloadable d = good;
      c.edit(d);
      auto got = mode == 0 ? media->Download(Context(), d) : DownloadViaFile(d, mode == 2);
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    }
  }
  EXPECT_TRUE(clock->TakeWaits().empty());
}

TEST_F(Faults, ABadPathFailsBeforeAnyNetworkAccess) {
  Downloadable d;
  d.DirectPath = "no-slash";
  d.Type = kMediaImage;
  d.FileEncSHA256 = Bytes(32, 1);
  auto got = media->Download(Context(), d);
  ASSERT_FALSE(got);
  EXPECT_EQ(script->Queries(), 0);
  EXPECT_TRUE(first->Requests().empty());
}

TEST_F(Faults, ACancelledCallEndsWithoutTryingAnotherHost) {
  Downloadable d = UploadOf(Pattern(50), kMediaImage);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto got = media->Download(ctx, d);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled)) << got.error().Message();
  EXPECT_EQ(second->Count("GET"), 0u);
}

// Only a verified file ever appears at the path: a damaged body leaves nothing at or beside it, and a symlink
// planted at the path is replaced, never written through.
TEST_F(Faults, ADownloadToAPathLeavesOnlyAVerifiedFile) {
  namespace fs = std::filesystem;
  const Bytes plain = Pattern(5000);
  Downloadable d = UploadOf(plain, kMediaDocument);
  script->Set(sim::MediaConnAnswer{{first->host()}});
  ASSERT_TRUE(media->refreshMediaConn(Context(), true));
  const fs::path dir = h.dir.path() / "chat" / "2024";
  const fs::path path = dir / "report.pdf";

  first->AddFault(MediaFault::Of(MediaFault::kFlipByte, 100));
  auto st = DownloadToPath(*media, Context(), d, path.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "hash of media ciphertext doesn't match");
  ASSERT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::others_write, fs::perms::none);

  const fs::path victim = h.dir.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, path);
  std::vector<uint64_t> progress;
  st = DownloadToPath(*media, Context(), d, path.string(), [&](uint64_t n) { progress.push_back(n); });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(fs::is_symlink(path));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), plain);
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), plain.size());
}

}  // namespace
}  // namespace kestrel::media
