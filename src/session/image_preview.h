// The size of a picture to send and a small JPEG preview of it, so that the phone shows the right shape before it
// downloads. The picture is decoded at preview size, never at full size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session/file_source.h"

namespace kestrel::session {

inline constexpr int kPreviewSide = 100;  // the preview's long side at most, in pixels

struct ImagePreview {
  uint32_t width = 0;  // of the picture itself
  uint32_t height = 0;
  std::string jpeg;  // the preview; empty when it could not be made
};

// Nothing when the bytes are no picture gdk-pixbuf reads.
std::optional<ImagePreview> image_preview(const FileSource& src);

}  // namespace kestrel::session
