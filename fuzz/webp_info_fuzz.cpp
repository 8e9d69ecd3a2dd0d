// A sticker's header from anyone: sizes stay within their bit widths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "session/webp_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto info = kestrel::session::webp_info(kestrel::ByteView(data, size));
  if (!info.ok && (info.width != 0 || info.height != 0)) std::abort();
  if (info.width > (1u << 24) || info.height > (1u << 24)) std::abort();
  return 0;
}
