/*
 * Finds a content type by comparing the first bytes with tables of fixed patterns and with
 * separate checks for MP4, WebM and MP3. sniff_mime_type tries these in a fixed order and the
 * first hit wins; an empty view or false passes control to the next check. Input that nothing
 * recognises is text if it holds no binary control byte, else a plain octet stream. No state is
 * kept between calls.
 */
#include "session/mime_sniff.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace kestrel::session {
namespace {

bool IsWhitespace(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool IsTagEnd(uint8_t c) { return c == 0x20 || c == 0x3E; }
// Tab, line feed, form feed, carriage return and escape (0x1B) do not count as binary. Nor do
// bytes from 0x80 up, so UTF-8 text passes.
bool IsBinary(uint8_t c) { return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F); }

// A pattern with a mask: 0xFF compares the byte, 0x00 ignores it, 0xDF folds ASCII letters.
struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte compared
  std::string_view type;
};

bool Matches(ByteView in, size_t at, std::string_view pattern, std::string_view mask) {
  if (in.size() < at + pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); i++) {
    const uint8_t m = mask.empty() ? 0xFF : static_cast<uint8_t>(mask[i]);
    // Only the input is masked, so a pattern must hold 0x00 wherever its mask does, or it can
    // never match. A mask that is not empty must be at least as long as its pattern.
    if ((in[at + i] & m) != static_cast<uint8_t>(pattern[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// Case-insensitive HTML openings; each must be followed by a space or ">".
constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv,
                                  "<HTML"sv,
                                  "<HEAD"sv,
                                  "<SCRIPT"sv,
                                  "<IFRAME"sv,
                                  "<H1"sv,
                                  "<DIV"sv,
                                  "<FONT"sv,
                                  "<TABLE"sv,
                                  "<A"sv,
                                  "<STYLE"sv,
                                  "<TITLE"sv,
                                  "<B"sv,
                                  "<BODY"sv,
                                  "<BR"sv,
                                  "<P"sv,
                                  "<!--"sv};

bool MatchesNoCase(ByteView in, size_t at, std::string_view upper) {
  if (in.size() < at + upper.size()) return false;
  for (size_t i = 0; i < upper.size(); i++) {
    // Only the input is folded, so upper must be given in capitals.
    if (std::toupper(in[at + i]) != static_cast<unsigned char>(upper[i])) return false;
  }
  return true;
}

std::string_view Scriptable(ByteView in) {
  size_t s = 0;
  while (s < in.size() && IsWhitespace(in[s])) s++;
  for (std::string_view tag : kHtmlTags) {
    // The byte after the tag decides between tags that share a beginning: for "<br>", "<B" matches
    // but is followed by "r", so the loop goes on to "<BR", which is followed by ">". A tag that
    // ends exactly at the end of the input does not count.
    if (MatchesNoCase(in, s, tag) && in.size() > s + tag.size() && IsTagEnd(in[s + tag.size()])) {
      return "text/html; charset=utf-8";
    }
  }
  if (Matches(in, s, "<?xml", {})) return "text/xml; charset=utf-8";
  // Compared at offset 0, unlike HTML and XML, which may follow white space.
  if (Matches(in, 0, "%PDF-", {})) return "application/pdf";
  return {};
}

constexpr Signature kPlain[] = {
    {"%!PS-Adobe-", {}, "application/postscript"},
    {"\xFE\xFF", {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE", {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", {}, "text/plain; charset=utf-8"},
};

// Patterns with zero bytes need the sv suffix. A plain literal is measured up to its first zero
// byte, so the first icon pattern would become empty, and an empty pattern matches every input.
constexpr Signature kImages[] = {
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM", {}, "image/bmp"},
    {"GIF87a", {}, "image/gif"},
    {"GIF89a", {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n", {}, "image/png"},
    {"\xFF\xD8\xFF", {}, "image/jpeg"},
};

// The literals are split before "AIFF" and "AVI " because "A" is a hex digit and would be read as
// part of the \x00 escape; "W" is not, so "WAVE" needs no split. The zero mask bytes skip the size
// field of the container.
constexpr Signature kAudioVideo[] = {
    {".snd", {}, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

constexpr Signature kArchives[] = {
    {"\x1F\x8B\x08", {}, "application/x-gzip"},
    {"PK\x03\x04", {}, "application/zip"},
    {"Rar \x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
};

template <size_t N>
std::string_view First(ByteView in, const Signature (&table)[N]) {
  for (const auto& sig : table) {
    if (Matches(in, 0, sig.pattern, sig.mask)) return sig.type;
  }
  return {};
}

bool IsMp4(ByteView in) {
  if (in.size() < 12) return false;
  // The first four bytes are the box size, high byte first: 00 00 00 18 gives 24. The whole box
  // must lie within the input, which also keeps the loop below in bounds.
  const uint32_t box = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
  if (in.size() < box || box % 4 != 0) return false;
  if (!Matches(in, 4, "ftyp", {})) return false;
  if (Matches(in, 8, "mp4", {})) return true;
  // Brands are four bytes each; the main one at 8 was tested above, and bytes 12 to 15 hold a
  // version, not a brand. For a box of 24 the offsets tried are 16 and 20.
  for (size_t at = 16; at < box; at += 4) {
    if (Matches(in, at, "mp4", {})) return true;
  }
  return false;
}

bool IsWebm(ByteView in) {
  if (!Matches(in, 0, "\x1A\x45\xDF\xA3", {})) return false;
  for (size_t i = 4; i + 1 < in.size() && i < 38; i++) {
    if (in[i] != 0x42 || in[i + 1] != 0x82) continue;
    size_t at = i + 2;
    if (at >= in.size()) break;
    // The length of the DocType element is a variable-size integer: its leading zero bits tell its size.
    size_t size = 1;
    // 0x84 has its top bit set, so the length takes one byte; 0x40 has one leading zero, so it
    // takes two. For a zero byte the loop stops at size 9.
    for (uint8_t mask = 0x80; size <= 8 && (in[at] & mask) == 0; mask >>= 1) size++;
    at += size;
    if (at + 4 > in.size()) break;
    if (Matches(in, at, "webm", {})) return true;
  }
  return false;
}

// An MPEG audio frame header at s; its frame length in bytes, 0 when it is none.
size_t Mp3FrameLength(ByteView in, size_t s) {
  if (in.size() < s + 4) return 0;
  if (in[s] != 0xFF || (in[s + 1] & 0xE0) != 0xE0) return 0;
  const int layer = (in[s + 1] & 0x06) >> 1;
  const int bitrate_index = (in[s + 2] & 0xF0) >> 4;
  const int rate_index = (in[s + 2] & 0x0C) >> 2;
  // These refusals also protect the look-ups below: the bitrate tables end at index 14 and kRates
  // at index 2.
  if (layer == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return 0;
  const int version = (in[s + 1] & 0x18) >> 3;  // 3 is MPEG-1
  static constexpr int kMpeg1L3[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr int kMpeg2L3[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static constexpr int kRates[] = {44100, 48000, 32000};
  const int bitrate = (version == 3 ? kMpeg1L3 : kMpeg2L3)[bitrate_index] * 1000;
  const int rate = kRates[rate_index];
  const int padding = (in[s + 2] & 0x02) >> 1;
  const int scale = version == 3 ? 144 : 72;
  // For the bytes FF FB 90 00, version is 3, the bitrate 128000 and the rate 44100, so 144 *
  // 128000 / 44100 gives 417 after truncation; with the padding bit set it is 418.
  return static_cast<size_t>(scale * bitrate / rate + padding);
}

bool IsMp3WithoutId3(ByteView in) {
  const size_t first = Mp3FrameLength(in, 0);
  if (first < 4) return false;
  // Two header-like bytes are common in other data, so a second header must follow exactly where
  // the first frame ends. With a first frame of 417 bytes, that takes at least 421 bytes of input.
  return Mp3FrameLength(in, first) != 0;
}

}  // namespace

std::string sniff_mime_type(ByteView head) {
  head = head.first(std::min(head.size(), kSniffLength));
  if (auto t = Scriptable(head); !t.empty()) return std::string(t);
  // Byte order marks are tested well before the binary check, since UTF-16 text is usually full of
  // zero bytes.
  if (auto t = First(head, kPlain); !t.empty()) return std::string(t);
  if (auto t = First(head, kImages); !t.empty()) return std::string(t);
  if (auto t = First(head, kAudioVideo); !t.empty()) return std::string(t);
  if (IsMp4(head)) return "video/mp4";
  if (IsWebm(head)) return "video/webm";
  if (IsMp3WithoutId3(head)) return "audio/mpeg";
  if (auto t = First(head, kArchives); !t.empty()) return std::string(t);
  // Empty input has no binary byte and so comes out as text.
  if (std::none_of(head.begin(), head.end(), IsBinary)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace kestrel::session
