// Parsers and the encrypted-file layout, checked against the simulated
// service's own codec and hand-made MACs.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "protocol/core/errors.h"
#include "protocol/media/http_fetch.h"
#include "protocol/media/media_cipher.h"
#include "protocol/media/media_conn.h"
#include "protocol/media/media_errors.h"
#include "protocol/media/media_retry.h"
#include "protocol/media/upload_stream.h"
#include "tests/protocol/media/media_fixture.h"
#include "tests/service/media/media_codec.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::media {
namespace {

using namespace std::chrono_literals;

// Checks the media layer byte for byte and message for message, without a client or a network. The
// cipher tests derive keys with ExpandMediaKey, compare EncryptMedia with the simulated service's
// output, then damage or cut that output to reach the error paths of DecryptMedia. The streamed
// reader and sidecar are held to the whole-buffer results, which serve as the reference for both.
// The remaining tests feed hand-built protobufs, nodes and header values to the parsers and
// compare fields or error texts. No state passes from one test to another.
TEST(MediaCipher, MatchesTheServiceCodecAtEveryPaddingEdge) {
  const Bytes key = Pattern(32, 3);
  for (const MediaType& type : kAllMediaTypes) {
    auto keys = ExpandMediaKey(key, type);
    ASSERT_TRUE(keys);
    for (size_t n : {0, 1, 15, 16, 17, 31, 32, 1000}) {
      const Bytes plain = Pattern(n);
      auto enc = EncryptMedia(plain, *keys);
      ASSERT_TRUE(enc);
      // Padding is added even when the input already fills its blocks, so 15 bytes give 0 + 16 +
      // 10 = 26 and 16 bytes give 16 + 16 + 10 = 42. The last 10 bytes are the shortened MAC.
      EXPECT_EQ(enc->size(), n / 16 * 16 + 16 + 10) << n;
      auto theirs = sim::SealMedia(plain, key, type.Info);
      ASSERT_TRUE(theirs);
      EXPECT_EQ(*enc, *theirs) << type.Info << " " << n;
      // DecryptMedia takes the ciphertext and its MAC apart, so the trailing 10 bytes are split
      // off first.
      auto back = DecryptMedia(ByteView(*enc).first(enc->size() - 10), ByteView(*enc).last(10), *keys);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(MediaCipher, DecryptRejectsBadMACBlockSizeAndPadding) {
  auto keys = ExpandMediaKey(Pattern(32), kMediaImage);
  ASSERT_TRUE(keys);
  auto enc = *EncryptMedia(Pattern(20), *keys);
  // 20 plain bytes make 32 of ciphertext and 10 of MAC; the cases below rely on that 32.
  Bytes ct(enc.begin(), enc.end() - 10), mac(enc.end() - 10, enc.end());
  // One changed bit has to be enough, and it must show up as the HMAC error rather than as a
  // padding error.
  mac[0] ^= 1;
  EXPECT_TRUE(Is(DecryptMedia(ct, mac, *keys).error(), kErrInvalidMediaHMAC));

  // A MAC-valid ciphertext that is not whole blocks, and one whose padding byte is too large.
  auto mac_of = [&](ByteView c) {
    // The MAC covers the IV followed by the ciphertext and keeps the first 10 bytes of the digest.
    // Without a matching MAC, the cases below would end at the HMAC check and never reach the
    // block size and padding checks.
    Bytes data(keys->IV.begin(), keys->IV.end());
    data.insert(data.end(), c.begin(), c.end());
    auto d = *crypto::HmacSha256(keys->MACKey, data);
    return Bytes(d.begin(), d.begin() + 10);
  };
  // Dropping one byte of 32 leaves the 31 named in the message.
  Bytes odd(ct.begin(), ct.end() - 1);
  auto e1 = DecryptMedia(odd, mac_of(odd), *keys);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().Message(), "failed to decrypt file: ciphertext isn't a multiple of block size: 31 / 16");
  Bytes block(16, 0xFF);
  auto raw = *crypto::AesCbcEncrypt(keys->CipherKey, keys->IV, block);  // 16 x 0xFF, then a padding block
  // In CBC a block decrypts without the ones after it, so the first block alone still yields 16 x
  // 0xFF. Its last byte is then read as a padding length of 255, more than the 16 bytes there are.
  Bytes first_block(raw.begin(), raw.begin() + 16);
  auto e2 = DecryptMedia(first_block, mac_of(first_block), *keys);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Message(), "failed to decrypt file: padding is greater then the length: 255 / 16");
}

TEST(MediaCipher, VideoSidecarHasOneEntryPer64KiBOverlappingBySixteenBytes) {
  auto keys = ExpandMediaKey(Pattern(32), kMediaVideo);
  ASSERT_TRUE(keys);
  // 150000 is 9375 whole blocks, so the file is 150000 + 16 + 10 = 150026 bytes: two chunks of
  // 65536 and a rest of 18954. That makes three sidecar entries of 10 bytes.
  auto enc = *EncryptMedia(Pattern(150000), *keys);
  auto sidecar = StreamingSidecar(enc, *keys);
  ASSERT_TRUE(sidecar);
  ASSERT_EQ(sidecar->size(), 30u);
  // Recomputes one entry by hand: lead is the 16 bytes before the chunk, from and to bound the
  // chunk itself.
  auto entry = [&](ByteView lead, size_t from, size_t to) {
    Bytes data(lead.begin(), lead.end());
    data.insert(data.end(), enc.begin() + from, enc.begin() + to);
    auto d = *crypto::HmacSha256(keys->MACKey, data);
    return Bytes(d.begin(), d.begin() + 10);
  };
  // Nothing precedes the first chunk, so the IV takes the place of the 16 overlapping bytes.
  EXPECT_EQ(Bytes(sidecar->begin(), sidecar->begin() + 10), entry(keys->IV, 0, 65536));
  EXPECT_EQ(Bytes(sidecar->begin() + 10, sidecar->begin() + 20),
            entry(ByteView(enc).subspan(65520, 16), 65536, 131072));
  // The last chunk is short and runs to the end of the file, the 10-byte MAC included. Its lead
  // starts at 131072 - 16 = 131056.
  EXPECT_EQ(Bytes(sidecar->begin() + 20, sidecar->end()), entry(ByteView(enc).subspan(131056, 16), 131072, enc.size()));
}

TEST(MediaCipher, TheStreamedFormsMatchTheWholeBufferOnes) {
  auto keys = ExpandMediaKey(Pattern(32, 5), kMediaVideo);
  ASSERT_TRUE(keys);
  // Sizes at block, read-piece and sidecar-chunk edges; each read in uneven pieces.
  for (size_t n : {0, 1, 15, 16, 17, 65536 - 26, 65536, 262143, 262144, 262149, 600000}) {
    const Bytes plain = Pattern(n, 9);
    UploadSource src;
    src.size = n;
    src.read = [&](uint64_t offset, uint8_t* buf, size_t k) -> Result<size_t> {
      // Reads near the end come back short, and a read at offset n returns 0. The lambda holds
      // plain and n by reference, so both must outlive the reader.
      const size_t got = std::min<uint64_t>(k, n - offset);
      std::copy_n(plain.begin() + static_cast<ptrdiff_t>(offset), got, buf);
      return got;
    };
    EncryptingReader reader(src, *keys);
    SidecarStream sidecar(*keys);
    Bytes streamed;
    // Piece sizes run 1, 4, 13, 40 and so on, wrapping at 70001, for instance from 29524 to 18572.
    // The + 1 keeps a piece from being empty, so a read of 0 can stand for the end of the stream.
    for (size_t piece = 1;; piece = piece * 3 % 70001 + 1) {
      Bytes buf(piece);
      auto got = reader.Read(buf.data(), buf.size());
      ASSERT_TRUE(got);
      if (*got == 0) break;
      streamed.insert(streamed.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got));
      // The sidecar is fed the encrypted bytes in the same uneven pieces, so its chunk borders
      // fall inside some of them.
      ASSERT_TRUE(sidecar.Update(ByteView(buf.data(), *got)));
    }
    const Bytes whole = *EncryptMedia(plain, *keys);
    EXPECT_EQ(streamed, whole) << n;
    EXPECT_EQ(streamed.size(), EncryptedLength(n)) << n;
    EXPECT_EQ(*sidecar.Final(), *StreamingSidecar(whole, *keys)) << n;
    auto sha = *crypto::Sha256(plain);
    // The digest is that of the plaintext, gathered while encrypting, and is asked for after the
    // reader has reached its end.
    EXPECT_EQ(*reader.PlainSha256(), sha) << n;
  }
}

TEST(MediaType, MessageKindsPickTheirKeysAndFieldsAreRead) {
  WAWebProtobufsE2E::AudioMessage audio;
  audio.set_directpath("/v/x?a=1");
  audio.set_mediakey("k");
  audio.set_filelength(9);
  Downloadable d = FromMessage(audio);
  EXPECT_EQ(d.Type, kMediaAudio);
  EXPECT_EQ(d.DirectPath, "/v/x?a=1");
  EXPECT_EQ(d.MediaKey, ToBytes("k"));
  EXPECT_EQ(d.FileLength, 9u);
  // Stickers have no key type of their own here; they are encrypted with the image one.
  EXPECT_EQ(FromMessage(WAWebProtobufsE2E::StickerMessage()).Type, kMediaImage);
  EXPECT_EQ(FromMessage(WAWebProtobufsE2E::HistorySyncNotification()).Type, kMediaHistory);
  // A message that carries no media itself leaves Type empty, but TypeName is still filled so that
  // it can be named.
  EXPECT_FALSE(FromMessage(WAWebProtobufsE2E::Message()).Type);
  EXPECT_EQ(FromMessage(WAWebProtobufsE2E::Message()).TypeName, "*WAWebProtobufsE2E.Message");
}

binary::Node RetryNode(binary::AttrMap root, binary::Nodes children) {
  return binary::Node{"notification", std::move(root), std::move(children)};
}

TEST(MediaRetry, ParsesCiphertextOrErrorAndNamesWhatIsMissing) {
  const binary::AttrMap root{{"t", "1700000000"}, {"id", "ABC"}};
  // In this stanza the participant, not the jid, becomes SenderID.
  const binary::Node rmr{"rmr",
                         {{"jid", *types::ParseJID("1@s.whatsapp.net")},
                          {"from_me", "false"},
                          {"participant", *types::ParseJID("2@s.whatsapp.net")}},
                         {}};
  const binary::Node enc{"encrypt", {}, binary::Nodes{{"enc_p", {}, Bytes{1}}, {"enc_iv", {}, Bytes{2}}}};

  auto ok = ParseMediaRetryNotification(RetryNode(root, {rmr, enc}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->MessageID, "ABC");
  EXPECT_EQ(ok->SenderID.String(), "2@s.whatsapp.net");
  EXPECT_EQ(ok->Ciphertext, Bytes{1});
  EXPECT_FALSE(ok->Error);

  // An error child replaces the encrypt child: parsing succeeds, with Error set and Ciphertext
  // left empty.
  auto err = ParseMediaRetryNotification(RetryNode(root, {rmr, binary::Node{"error", {{"code", "2"}}, {}}}));
  ASSERT_TRUE(err);
  ASSERT_TRUE(err->Error);
  EXPECT_EQ(err->Error->Code, 2);
  EXPECT_TRUE(err->Ciphertext.empty());

  struct Bad {
    binary::Node node;
    std::string text;
  };
  // Each entry below leaves out one part or attribute group of a notification that otherwise
  // parses; text is a fragment the error message must contain.
  const binary::Node no_iv{"encrypt", {}, binary::Nodes{{"enc_p", {}, Bytes{1}}}};
  const std::vector<Bad> bad = {
      {RetryNode({{"id", "ABC"}}, {rmr, enc}), "t"},
      {RetryNode(root, {enc}), "missing <rmr> element in retry notification"},
      {RetryNode(root, {binary::Node{"rmr", {{"jid", *types::ParseJID("1@s.whatsapp.net")}}, {}}, enc}),
       "missing attributes in <rmr> tag: "},
      {RetryNode(root, {rmr}), "missing <enc_p> element in retry notification ABC"},
      {RetryNode(root, {rmr, no_iv}), "missing <enc_iv> element in retry notification ABC"},
      {RetryNode(root, {rmr, binary::Node{"error", {}, {}}}), "code"},
  };
  for (const auto& b : bad) {
    auto got = ParseMediaRetryNotification(b.node);
    ASSERT_FALSE(got) << b.text;
    EXPECT_NE(got.error().Message().find(b.text), std::string::npos) << got.error().Message();
  }
}

TEST(MediaConnParse, KeepsHostOrderSkipsStrangersAndRequiresEveryAttribute) {
  auto log = std::make_shared<MemoryLogger>("Client");
  binary::Node ok{
      "iq",
      {},
      binary::Nodes{
          {"media_conn",
           {{"auth", "A"}, {"ttl", "60"}, {"auth_ttl", "1"}, {"max_buckets", "2"}},
           binary::Nodes{{"host", {{"hostname", "h1"}}, {}}, {"extra", {}, {}}, {"host", {{"hostname", "h2"}}, {}}}}}};
  // The time passed in is the base for the expiry: 5 s + a ttl of 60 s = 65 s. The shorter
  // auth_ttl does not bring it forward.
  auto conn = ParseMediaConn(ok, Clock::time_point{} + 5s, *log);
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->Hosts.size(), 2u);
  EXPECT_EQ(conn->Hosts[1].Hostname, "h2");
  EXPECT_EQ(conn->Expiry(), Clock::time_point{} + 65s);
  EXPECT_TRUE(log->Contains("Unexpected child in media_conn element: "));

  // Here ttl is no number, and auth_ttl and max_buckets are absent.
  binary::Node missing{"iq", {}, binary::Nodes{{"media_conn", {{"auth", "A"}, {"ttl", "x"}}, {}}}};
  auto e1 = ParseMediaConn(missing, {}, *log);
  ASSERT_FALSE(e1);
  EXPECT_TRUE(e1.error().Message().starts_with("failed to parse media connections: ")) << e1.error().Message();
  auto e2 = ParseMediaConn(binary::Node{"iq", {}, binary::Nodes{{"other", {}, {}}}}, {}, *log);
  EXPECT_EQ(e2.error().Message(), "failed to query media connections: unexpected child tag");
  // The connection's own attributes are complete, so the failure comes from the host without a
  // hostname and carries a different prefix.
  binary::Node nameless{"iq",
                        {},
                        binary::Nodes{{"media_conn",
                                       {{"auth", "A"}, {"ttl", "1"}, {"auth_ttl", "1"}, {"max_buckets", "2"}},
                                       binary::Nodes{{"host", {}, {}}}}}};
  EXPECT_TRUE(
      ParseMediaConn(nameless, {}, *log).error().Message().starts_with("failed to parse media connection host: "));
}

TEST(HTTPErrors, StatusErrorsMatchByCodeAndRetryAfterParses) {
  // Two separately made errors match when their status codes are equal, so callers can compare
  // with the constants.
  EXPECT_TRUE(Is(Error::Make<DownloadHTTPError>(404), kErrMediaDownloadFailedWith404));
  EXPECT_FALSE(Is(Error::Make<DownloadHTTPError>(404), kErrMediaDownloadFailedWith410));
  EXPECT_EQ(kErrMediaDownloadFailedWith403.Message(), "download failed with status code 403");
  const auto now = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  EXPECT_EQ(ParseRetryAfter("3", now), 3s);
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:13:30 GMT", now), 10s);
  // A date already past means no wait, which is not the same as the empty result for a value that
  // cannot be read.
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:00:00 GMT", now), 0s);
  // Dates far outside the clock's range are still a wait of nothing or of the cap.
  EXPECT_EQ(ParseRetryAfter("Mon, 01 Jan 1032 00:00:00 GMT", now), 0s);
  EXPECT_EQ(ParseRetryAfter("Fri, 01 Jan 9999 00:00:00 GMT", now), 24h);
  EXPECT_FALSE(ParseRetryAfter("soon", now));
  // A negative number of seconds is refused, not raised to zero as a past date is.
  EXPECT_FALSE(ParseRetryAfter("-4", now));
}

}  // namespace
}  // namespace kestrel::media
