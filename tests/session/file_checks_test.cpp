// What a file to send is taken for: its sniffed type, a sticker's size, whether a video plays inline, and a voice
// note's length and waveform, on files made at test time.
#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "session/check_mp4.h"
#include "session/mime_sniff.h"
#include "session/opus_info.h"
#include "session/url_trust.h"
#include "session/webp_info.h"

namespace kestrel::session {
namespace {

using namespace std::string_literals;
using testing::Box;
using testing::Mp4;
using testing::Mp4Shape;

// Feeds made-up files and URLs to the checks that decide how something to send is treated, and
// compares the answers with fixed expectations. The table tests build their input with B or the
// media fixtures, damage some of it at one byte in a small lambda, and print the case name or
// pattern on a mismatch. No test or case depends on another. Literals with zero bytes carry the s
// suffix, since a plain literal would end at its first zero on its way into std::string.
Bytes B(const std::string& s) { return ToBytes(s); }

TEST(SniffMimeType, Table) {
  const Bytes pdf = B("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n");
  struct Case {
    std::string name;
    Bytes bytes;
    std::string type;
  } cases[] = {
      {"png", testing::Picture("png", 4, 3), "image/png"},
      {"jpeg", testing::Picture("jpeg", 4, 3), "image/jpeg"},
      {"webp", testing::WebpLossy(10, 10), "image/webp"},
      {"webp without a VP chunk", B("RIFF\x10\0\0\0WEBPALPH"s), "application/octet-stream"},
      {"gif", B("GIF89a\x01\0\x01\0"s), "image/gif"},
      {"bmp", B("BM\x36\0\0\0"s), "image/bmp"},
      {"ogg", testing::OggOpus(1, 0.1), "application/ogg"},
      {"mp4", Mp4({}), "video/mp4"},
      {"mp4 with an odd box size",
       [] {
         // The first four bytes are the big-endian size of the leading ftyp box, 28 here. Adding 1
         // to the lowest byte makes it 29, no longer a multiple of four, so the bytes must not
         // pass as mp4 although the brand is still in place.
         auto b = Mp4({});
         b[3] += 1;
         return b;
       }(),
       "application/octet-stream"},
      {"webm", B("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s), "video/webm"},
      {"wave", B("RIFF\x24\0\0\0WAVEfmt "s), "audio/wave"},
      {"id3", B("ID3\x04\0\0\0\0\0\0"s), "audio/mpeg"},
      {"mp3 frames",
       [] {
         // The header gives a frame of 144 * 128000 / 44100 = 417 bytes, the fraction dropped and
         // no padding added. The second frame thus begins at byte 417, where the first header says
         // the next one is.
         Bytes frame(417, 0);  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
         frame[0] = 0xFF, frame[1] = 0xFB, frame[2] = 0x90;
         Bytes two = frame;
         two.insert(two.end(), frame.begin(), frame.end());
         return two;
       }(),
       "audio/mpeg"},
      {"pdf", pdf, "application/pdf"},
      {"postscript", B("%!PS-Adobe-3.0\n"), "application/postscript"},
      {"zip", B("PK\x03\x04\x14\0"s), "application/zip"},
      {"gzip", B("\x1F\x8B\x08\0"s), "application/x-gzip"},
      {"html after blanks", B(" \n<!doctype html><p>x"), "text/html; charset=utf-8"},
      {"html tag needs its end", B("<bold>"), "text/plain; charset=utf-8"},
      {"html comment", B("<!-- x -->"), "text/html; charset=utf-8"},
      {"xml", B("\t<?xml version=\"1.0\"?>"), "text/xml; charset=utf-8"},
      {"plain text", B("Hello, world.\r\n"), "text/plain; charset=utf-8"},
      {"utf-8 mark", B("\xEF\xBB\xBFhi"), "text/plain; charset=utf-8"},
      {"utf-16 mark", B("\xFF\xFEh\0i\0"s), "text/plain; charset=utf-16le"},
      {"empty", {}, "text/plain; charset=utf-8"},
      {"binary", B("\x01\x02\x03"), "application/octet-stream"},
      {"text with a binary byte past 512",
       [] {
         // The letters fill offsets 0 to 511 and the zero lands at 512, so the answer shows that
         // only the opening 512 bytes decide.
         auto b = B(std::string(512, 'a'));
         b.push_back(0);
         return b;
       }(),
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_mime_type(c.bytes), c.type) << c.name;
}

TEST(WebpInfo, Table) {
  // The wanted WebpInfo lists width, height, animated and ok, in that order. {} is the default
  // one, which a refused file must equal in all four, so that no half-read size gets out. The
  // 14-bit case sets the two bits above the width: 0xC064 & 0x3FFF = 100.
  struct Case {
    std::string name;
    Bytes bytes;
    WebpInfo want;
  } cases[] = {
      {"lossy", testing::WebpLossy(300, 200), {300, 200, false, true}},
      {"lossy keeps 14 bits", testing::WebpLossy(0xC000 | 100, 50), {100, 50, false, true}},
      {"lossless", testing::WebpLossless(512, 256), {512, 256, false, true}},
      {"extended", testing::WebpExtended(640, 480, false), {640, 480, false, true}},
      {"animated", testing::WebpExtended(96, 96, true), {96, 96, true, true}},
      {"lossy without start code",
       [] {
         auto b = testing::WebpLossy(9, 9);
         // Chunk data starts at offset 20, after the RIFF header (12) and the chunk header (8). A
         // lossy frame opens with a 3-byte tag, so its start code begins at 23.
         b[23] = 0;
         return b;
       }(),
       {}},
      {"lossless without signature",
       [] {
         auto b = testing::WebpLossless(9, 9);
         b[20] = 0;
         return b;
       }(),
       {}},
      {"unknown chunk", B("RIFF\x20\0\0\0WEBPALPH" + std::string(20, '\0')), {}},
      {"too short",
       [] {
         auto b = testing::WebpLossy(9, 9);
         // The height of a lossy picture lies at offsets 28 and 29, so 29 bytes cut off its upper
         // half.
         b.resize(29);
         return b;
       }(),
       {}},
      {"not riff", B(std::string(40, 'x')), {}},
  };
  for (const auto& c : cases) {
    const WebpInfo got = webp_info(c.bytes);
    EXPECT_EQ(got.ok, c.want.ok) << c.name;
    EXPECT_EQ(got.width, c.want.width) << c.name;
    EXPECT_EQ(got.height, c.want.height) << c.name;
    EXPECT_EQ(got.animated, c.want.animated) << c.name;
  }
}

TEST(CheckMp4, Table) {
  // Messages are compared whole, so a new wording in check_mp4 has to be repeated here. This one
  // is wanted for a fragmented file, a foreign brand and a file without a movie; the next for a
  // wrong number of tracks or a first track that is not H.264.
  const std::string container =
      "An mp4 video file was provided, but it has not the correct container. Need brand: mp42, version: 0, "
      "fragmented: false.";
  const std::string format =
      "An mp42 video file was provided, but it has not the correct format. First track avc1 (aka. h264) video: false "
      "Second track mp4a (aka. aac) audio (optional): true";
  auto shape = [](auto change) {
    Mp4Shape s;
    change(s);
    return Mp4(s);
  };
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;  // empty: passes
  } cases[] = {
      {"one H.264 track", Mp4({}), ""},
      {"mp42 with sound", shape([](Mp4Shape& s) { s.brand = "mp42", s.tracks = 2; }), ""},
      {"with media data", shape([](Mp4Shape& s) { s.media_bytes = 5000; }), ""},
      {"three tracks", shape([](Mp4Shape& s) { s.tracks = 3; }), format},
      {"no tracks", shape([](Mp4Shape& s) { s.tracks = 0; }), format},
      {"HEVC", shape([](Mp4Shape& s) { s.first_codec = "hvc1"; }), format},
      {"fragmented", shape([](Mp4Shape& s) { s.fragmented = true; }), container},
      {"other brand", shape([](Mp4Shape& s) { s.brand = "qt  "; }), container},
      {"no movie", Box("ftyp", B("isom\0\0\0\0"s)), container},
      {"box past the end",
       [] {
         auto b = Mp4({});
         // Sets the top byte of the ftyp size: 0x0000001C becomes 0x7F00001C, which is the
         // 2130706460 in the message.
         b[0] = 0x7F;
         return b;
       }(),
       "An mp4 video file was provided, but it could not be analyzed: box \"ftyp\" at offset 0 has an invalid size "
       "2130706460."},
      {"truncated header", B("\0\0\0"s),
       "An mp4 video file was provided, but it could not be analyzed: truncated box header at offset 0."},
  };
  for (const auto& c : cases) {
    const BytesSource src(c.bytes);
    auto st = check_mp4(src);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // An accepted file has no error to read, so this leaves the whole test and the cases after
      // it do not run.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

TEST(CheckMp4, ReadsTheMovieShape) {
  Mp4Shape s;
  s.seconds = 42;
  s.width = 1280;
  s.height = 720;
  const Bytes bytes = Mp4(s);
  const BytesSource src(bytes);
  Mp4Info info;
  ASSERT_TRUE(check_mp4(src, &info));
  EXPECT_EQ(info.seconds, 42u);
  EXPECT_EQ(info.width, 1280u);
  EXPECT_EQ(info.height, 720u);
  EXPECT_EQ(info.tracks, 1);
}

// Each box is just its 8-byte header, so 160000 bytes hold 20000 well-formed boxes and only their
// number can be the reason for the refusal.
TEST(CheckMp4, TheBoxCountIsBounded) {
  Bytes many;
  for (int i = 0; i < 20000; i++) {
    const Bytes free_box = Box("free", {});
    many.insert(many.end(), free_box.begin(), free_box.end());
  }
  const BytesSource src(many);
  auto got = read_mp4_boxes(src);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "too many boxes");
}

TEST(OpusInfo, MonoIsMeasuredOthersAreNot) {
  const Bytes mono = testing::OggOpus(1, 2.5);
  const OpusInfo info = opusfile_get_info(BytesSource(mono));
  // The fraction of a second is dropped: 2.5 s gives 2. A stream that cannot be measured gives -1,
  // which keeps it apart from a very short one with length 0.
  EXPECT_EQ(info.length, 2);
  // The tone grows louder: the last buckets are the loudest, the first nearly silent.
  EXPECT_GE(*std::max_element(info.waveform.begin(), info.waveform.end()), 99);
  EXPECT_LE(*std::max_element(info.waveform.begin(), info.waveform.end()), 100);
  EXPECT_LT(info.waveform[0], 10);
  EXPECT_GT(info.waveform[60], 80);

  const Bytes stereo = testing::OggOpus(2, 1.0);
  EXPECT_EQ(opusfile_get_info(BytesSource(stereo)).length, -1);
  // Begins with Ogg's page mark but holds no page, so the mark alone must not be enough.
  EXPECT_EQ(opusfile_get_info(BytesSource(ToBytes("OggS not really"))).length, -1);
}

TEST(OpusInfo, ShortStreamsStayInTheirBuckets) {
  // Fewer samples than buckets after the encoder's pre-skip: the width is still at least one sample.
  const Bytes tiny = testing::OggOpus(1, 0.0005);
  // Half a millisecond is 24 samples at Opus's 48 kHz; dividing them among more buckets than that
  // would round the width down to 0.
  const OpusInfo info = opusfile_get_info(BytesSource(tiny));
  EXPECT_EQ(info.length, 0);
  for (uint8_t v : info.waveform) EXPECT_LE(v, 100);
}

// The pattern is searched for, not matched in full: "example" hits inside the host name. A pattern
// meant for one host needs its own ^ and escaped dots; with them, the same address inside another
// site's query string does not count.
TEST(UrlTrust, PatternsMatchAnywhereAndBadOnesFailClosed) {
  struct Case {
    std::string pattern;
    std::string url;
    bool trusted;
    bool error = false;
  } cases[] = {
      {"", "https://example.org/a.pdf", false},
      {"^https://files\\.example\\.org/", "https://files.example.org/a.pdf", true},
      {"^https://files\\.example\\.org/", "https://evil.org/?https://files.example.org/", false},
      {"example", "https://www.example.org/", true},
      {"(a+)+$", std::string(50000, 'a') + "!", false},  // linear: no catastrophic backtracking
      {"(a)\\1", "aa", false, true},                     // back-references do not compile
      {"(?=x)", "x", false, true},                       // nor does look-around
  };
  for (const auto& c : cases) {
    // There are three outcomes: an error when the pattern does not compile, otherwise true or
    // false. The value may be read only when there is no error.
    auto got = url_matches_pattern(c.pattern, c.url);
    EXPECT_EQ(!got, c.error) << c.pattern;
    if (got) {
      EXPECT_EQ(*got, c.trusted) << c.pattern;
    }
  }
}

}  // namespace
}  // namespace kestrel::session
