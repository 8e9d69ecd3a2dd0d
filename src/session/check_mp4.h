// A small reader of the ISO base media box tree, bounded in depth, box count and bytes read, and the check that a
// video is one the phone plays inline: brand "mp42" or "isom", one unfragmented movie, one or two tracks, H.264 first.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "session/file_source.h"

namespace kestrel::session {

struct Mp4Info {
  std::string major_brand;  // of the file-type box; empty without one
  bool has_movie = false;
  bool fragmented = false;
  int tracks = 0;
  bool first_track_avc1 = false;
  uint32_t seconds = 0;  // of the movie header, truncated
  uint32_t width = 0;    // of the first track's header, whole pixels
  uint32_t height = 0;
};

// The boxes of src; an error when they cannot be read.
Result<Mp4Info> read_mp4_boxes(const FileSource& src);

// None when the video can go out as a video; info gets what was read.
Status check_mp4(const FileSource& src, Mp4Info* info = nullptr);

}  // namespace kestrel::session
