// A voice note from anyone: opening, measuring and decoding end, and the waveform stays within 0 to 100.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "session/opus_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kestrel::session::BytesSource src(kestrel::ByteView(data, size));
  const auto info = kestrel::session::opusfile_get_info(src);
  for (uint8_t v : info.waveform) {
    if (v > 100) std::abort();
  }
  return 0;
}
