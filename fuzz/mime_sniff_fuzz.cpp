// A file's first bytes from anyone: the sniffer answers one of its types and reads nothing past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "session/mime_sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string type = kestrel::session::sniff_mime_type(kestrel::ByteView(data, size));
  if (type.empty()) std::abort();
  return 0;
}
