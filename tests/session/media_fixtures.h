// Small files made at test time for the send paths: pictures drawn with gdk-pixbuf, Ogg Opus written with libopusenc,
// WebP headers and MP4 box trees written by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace kestrel::testing {

// A w x h picture in "png" or "jpeg".
Bytes Picture(const std::string& format, int w, int h);

// Ogg Opus of the given length with a tone that grows louder.
Bytes OggOpus(int channels, double seconds);

// The first chunk of a WebP file of each kind.
Bytes WebpLossy(uint16_t w, uint16_t h);
Bytes WebpLossless(uint32_t w, uint32_t h);
Bytes WebpExtended(uint32_t w, uint32_t h, bool animated);

struct Mp4Shape {
  std::string brand = "isom";
  int tracks = 1;
  std::string first_codec = "avc1";
  bool fragmented = false;
  uint32_t seconds = 3;
  uint32_t width = 320;
  uint32_t height = 240;
  size_t media_bytes = 0;  // of an "mdat" box after the movie
};
Bytes Mp4(const Mp4Shape& shape);

// One box: its size, its type and the payload.
Bytes Box(const std::string& type, const Bytes& payload);

}  // namespace kestrel::testing
