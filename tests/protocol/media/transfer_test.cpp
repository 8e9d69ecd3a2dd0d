// Upload and download against the simulated media hosts over HTTPS.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/encoding.h"
#include "protocol/media/media_errors.h"
#include "tests/protocol/media/media_fixture.h"
#include "tests/service/media/media_codec.h"

namespace kestrel::media {
namespace {

using namespace std::chrono_literals;

class Transfer : public MediaFixture {};

TEST_F(Transfer, RoundTripsEverySizeAndTypeInMemoryAndIntoAFile) {
  for (const MediaType& type : kAllMediaTypes) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{16}, size_t{3} << 20}) {
      SCOPED_TRACE(std::string(type.Info) + " / " + std::to_string(size));
      const Bytes plain = Pattern(size, static_cast<uint8_t>(size));
      UploadResponse up;
      Downloadable d = UploadOf(plain, type, &up);
      EXPECT_EQ(up.FileLength, size);
      EXPECT_EQ(up.FileSHA256, sim::BlobSha256(plain));
      ASSERT_FALSE(up.DirectPath.empty());
      // The server's own reading of what it stored.
      auto stored = first->Stored(up.FileEncSHA256);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->size(), size / 16 * 16 + 16 + 10);
      auto opened = sim::OpenStoredMedia(*stored, up.MediaKey, type.Info);
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_EQ(*opened, plain);
      EXPECT_EQ(up.StreamingSidecar.size(), type == kMediaVideo ? (stored->size() + 65535) / 65536 * 10 : 0u);

      auto mem = media->Download(Context(), d);
      ASSERT_TRUE(mem) << mem.error().Message();
      EXPECT_EQ(*mem, plain);
      auto file = DownloadViaFile(d);
      ASSERT_TRUE(file) << file.error().Message();
      EXPECT_EQ(*file, plain);
      std::vector<uint64_t> progress;
      auto one_pass = DownloadViaFile(d, true, &progress);
      ASSERT_TRUE(one_pass) << one_pass.error().Message();
      EXPECT_EQ(*one_pass, plain);
      // Growing plaintext lengths, the whole file last; a large body reports along the way.
      ASSERT_FALSE(progress.empty());
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      EXPECT_EQ(progress.back(), size);
      if (size > (1 << 20)) {
        EXPECT_GT(progress.size(), 2u);
      }
    }
  }
  EXPECT_EQ(second->Count("GET"), 0u);
  EXPECT_TRUE(clock->TakeWaits().empty());
}

TEST_F(Transfer, RequestsCarryTheUploadTokenHashAndOrigin) {
  h.client->UserAgent = "kestrel-test/1";
  Downloadable d = UploadOf(Pattern(100), kMediaAudio);
  ASSERT_TRUE(media->Download(Context(), d));
  auto reqs = first->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string token = Base64UrlEncode(d.FileEncSHA256);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/mms/audio/" + token + "?auth=sim-upload-token&token=" +
                                std::string(token.substr(0, token.size() - 1)) + "%3D");
  EXPECT_EQ(reqs[0].headers["content-length"], "122");
  EXPECT_EQ(reqs[1].target, d.DirectPath + "&hash=" + token + "&mms-type=audio&__wa-mms=");
  for (auto& r : reqs) {
    EXPECT_EQ(r.headers["origin"], "https://web.whatsapp.com");
    EXPECT_EQ(r.headers["referer"], "https://web.whatsapp.com/");
    EXPECT_EQ(r.headers["user-agent"], "kestrel-test/1");
  }
}

TEST_F(Transfer, UploadWithAStaleTokenFailsAndDeleteRemovesTheBlob) {
  script->Set(sim::MediaConnAnswer{{first->host()}, "wrong-token"});
  UploadResponse up;
  auto st = media->Upload(Context(), Pattern(40), kMediaImage, up);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "upload failed with status code 401");
  // Filled as far as it got.
  EXPECT_EQ(up.FileLength, 40u);
  EXPECT_EQ(up.MediaKey.size(), 32u);
  EXPECT_EQ(up.FileEncSHA256.size(), 32u);

  script->Set(sim::MediaConnAnswer{{first->host()}});
  ASSERT_TRUE(media->refreshMediaConn(Context(), true));
  Downloadable d = UploadOf(Pattern(40), kMediaHistory, &up);
  EXPECT_TRUE(media->DeleteMedia(Context(), kMediaHistory, "", "", up.FileEncSHA256));
  EXPECT_EQ(first->Count("DELETE"), 0u);
  auto del = media->DeleteMedia(Context(), kMediaHistory, up.DirectPath, "handle", up.FileEncSHA256);
  ASSERT_TRUE(del) << del.error().Message();
  EXPECT_FALSE(first->Stored(up.FileEncSHA256));
  auto again = media->DeleteMedia(Context(), kMediaHistory, up.DirectPath, "", up.FileEncSHA256);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "media delete failed with status code 404");
  auto gone = media->Download(Context(), d);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), kErrMediaDownloadFailedWith404));
}

TEST_F(Transfer, MediaConnectionIsCachedForItsTTLAndRefreshedWhenForced) {
  Downloadable d = UploadOf(Pattern(10), kMediaImage);
  ASSERT_TRUE(media->Download(Context(), d));
  EXPECT_EQ(script->Queries(), 1);
  clock->Advance(300s);  // not yet after FetchedAt + TTL
  ASSERT_TRUE(media->Download(Context(), d));
  EXPECT_EQ(script->Queries(), 1);
  clock->Advance(1s);
  ASSERT_TRUE(media->Download(Context(), d));
  EXPECT_EQ(script->Queries(), 2);
  auto forced = media->refreshMediaConn(Context(), true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(script->Queries(), 3);
  EXPECT_EQ(forced->Auth, "sim-upload-token");
  ASSERT_EQ(forced->Hosts.size(), 2u);
  EXPECT_EQ(forced->Hosts[0].Hostname, first->host());
  EXPECT_EQ(forced->Hosts[1].Hostname, second->host());
  EXPECT_EQ(Sprintf("%+v", *forced).find("sim-upload-token"), std::string::npos);
}

// Two callers of refreshMediaConn on their own threads while the router holds
// the media connection query: the sender of the query and a caller that comes
// while it is out. The destructor releases the query and joins them.
class HeldRefresh {
 public:
  HeldRefresh(Media& media, sim::MediaConnScript& script) : media_(media), script_(script) { script_.Hold(); }
  ~HeldRefresh() { Finish(); }
  // True once the query is held and the second caller waits for an answer.
  bool Start(bool second_forces) {
    threads_.emplace_back([this] { sender.emplace(media_.refreshMediaConn(Context(), false)); });
    if (!script_.WaitHeld(10s)) return false;
    threads_.emplace_back([this, second_forces] { second.emplace(media_.refreshMediaConn(Context(), second_forces)); });
    auto until = std::chrono::steady_clock::now() + 10s;
    while (media_.MediaConnWaiters() != 1) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  void Finish() {
    script_.Release();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::optional<Result<MediaConn>> sender, second;

 private:
  Media& media_;
  sim::MediaConnScript& script_;
  std::vector<std::thread> threads_;
};

TEST_F(Transfer, ConcurrentRefreshesShareOneQueryAndAWaiterKeepsItsOwnContext) {
  HeldRefresh held(*media, *script);
  ASSERT_TRUE(held.Start(false));
  EXPECT_EQ(script->Queries(), 1);

  // The mutex is free while the query is out: a cancelled caller ends at once.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto cancelled = media->refreshMediaConn(ctx, false);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled)) << cancelled.error().Message();

  held.Finish();
  auto& sender = held.sender;
  auto& waiter = held.second;
  ASSERT_TRUE(sender && *sender) << (sender ? sender->error().Message() : "no result");
  ASSERT_TRUE(waiter && *waiter) << (waiter ? waiter->error().Message() : "no result");
  EXPECT_EQ((*sender)->Auth, (*waiter)->Auth);
  EXPECT_EQ((*sender)->FetchedAt, (*waiter)->FetchedAt);
  ASSERT_EQ((*waiter)->Hosts.size(), 2u);
  EXPECT_EQ((*waiter)->Hosts[0].Hostname, first->host());
  EXPECT_EQ(script->Queries(), 1);
  EXPECT_EQ(media->MediaConnWaiters(), 0);
}

TEST_F(Transfer, AForcedRefreshDuringAQuerySendsItsOwnAfterIt) {
  HeldRefresh held(*media, *script);
  ASSERT_TRUE(held.Start(true));
  EXPECT_EQ(script->Queries(), 1);
  script->Set(sim::MediaConnAnswer{{second->host()}, "newer-token"});
  held.Finish();
  ASSERT_TRUE(held.sender && *held.sender);
  ASSERT_TRUE(held.second && *held.second);
  EXPECT_EQ(script->Queries(), 2);
  EXPECT_EQ((*held.sender)->Auth, "sim-upload-token");
  EXPECT_EQ((*held.second)->Auth, "newer-token");
  auto cached = media->refreshMediaConn(Context(), false);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Auth, "newer-token");
  EXPECT_EQ(script->Queries(), 2);
}

TEST_F(Transfer, AFailedQueryWakesItsWaitersWithTheErrorAndEmptiesTheCache) {
  ASSERT_TRUE(media->refreshMediaConn(Context(), false));
  clock->Advance(301s);
  {
    HeldRefresh held(*media, *script);
    script->Set(sim::MediaConnAnswer{{first->host()}, "sim-upload-token", 300, 500});
    ASSERT_TRUE(held.Start(false));
    held.Finish();
    ASSERT_TRUE(held.sender && held.second);
    ASSERT_FALSE(*held.sender);
    ASSERT_FALSE(*held.second);
    const std::string err = held.second->error().Message();
    EXPECT_EQ(held.sender->error().Message(), err);
    EXPECT_NE(err.find("failed to query media connections"), std::string::npos) << err;
    EXPECT_EQ(script->Queries(), 2);
  }
  script->Set(sim::MediaConnAnswer{{first->host()}});
  ASSERT_TRUE(media->refreshMediaConn(Context(), false));
  EXPECT_EQ(script->Queries(), 3);
  // A failed forced refresh drops the fresh connection it was meant to replace.
  script->Set(sim::MediaConnAnswer{{first->host()}, "sim-upload-token", 300, 500});
  ASSERT_FALSE(media->refreshMediaConn(Context(), true));
  script->Set(sim::MediaConnAnswer{{first->host()}});
  ASSERT_TRUE(media->refreshMediaConn(Context(), false));
  EXPECT_EQ(script->Queries(), 5);
}

TEST_F(Transfer, MediaRetryNotificationBecomesAnEvent) {
  auto installed = InstallMedia(*h.client);
  binary::Node n{
      "notification",
      {{"id", "M1"}, {"type", "mediaretry"}, {"t", "1700000000"}, {"from", types::kServerJID}},
      binary::Nodes{
          binary::Node{"rmr", {{"jid", *types::ParseJID("15551112222@s.whatsapp.net")}, {"from_me", "true"}}, {}},
          binary::Node{
              "encrypt",
              {},
              binary::Nodes{binary::Node{"enc_p", {}, Bytes{1, 2, 3}}, binary::Node{"enc_iv", {}, Bytes(12, 9)}}},
      }};
  ASSERT_TRUE(h.router->Push(n));
  auto ev = h.events.WaitFor<events::MediaRetry>();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->MessageID, "M1");
  EXPECT_TRUE(ev->FromMe);
  EXPECT_EQ(ev->Ciphertext, (Bytes{1, 2, 3}));
  EXPECT_EQ(ev->IV, Bytes(12, 9));
  EXPECT_EQ(ev->ChatID.String(), "15551112222@s.whatsapp.net");
}

}  // namespace
}  // namespace kestrel::media
