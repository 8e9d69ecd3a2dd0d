// A video's box tree from anyone: the reader ends with an answer or an error, bounded in depth and box count.
#include <cstddef>
#include <cstdint>

#include "session/check_mp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kestrel::session::BytesSource src(kestrel::ByteView(data, size));
  (void)kestrel::session::check_mp4(src);
  return 0;
}
