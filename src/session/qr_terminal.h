// QR codes for the linking dialog: the code as half-block text for hosts that show only text, and as a PNG image.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrel::session {

// Error-correction level L, a quiet zone of 4 modules; light areas are drawn with block characters, one text line
// per two module rows.
Result<std::string> RenderQRTerminal(std::string_view text);

// A square PNG of size pixels (or larger when the code needs more) at error-correction level M, with a quiet zone of
// 4 modules.
Result<Bytes> RenderQRPng(std::string_view text, int size);

}  // namespace kestrel::session
