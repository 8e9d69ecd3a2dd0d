// Media-retry notifications from the server: decode arbitrary bytes as a node
// and parse it, then print the event as a log line would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/format.h"
#include "protocol/core/binary/decoder.h"
#include "protocol/media/media_retry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto node = kestrel::binary::Unmarshal(kestrel::ByteView(data, size));
  if (!node) return 0;
  auto ev = kestrel::media::ParseMediaRetryNotification(*node);
  if (!ev) {
    (void)ev.error().Message();
    return 0;
  }
  (void)kestrel::Sprintf("%+v", *ev);
  return 0;
}
