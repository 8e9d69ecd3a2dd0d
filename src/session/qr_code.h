// The module matrix of a QR code, from libqrencode.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrel::session {

enum class QRLevel { kL, kM };

struct QRMatrix {
  int width = 0;
  std::vector<bool> dark;  // row-major, width * width

  bool Dark(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < width && dark[y * width + x]; }
};

Result<QRMatrix> EncodeQR(std::string_view text, QRLevel level);

}  // namespace kestrel::session
