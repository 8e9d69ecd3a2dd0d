// Frame reassembly fed arbitrary bytes cut into arbitrary WebSocket messages:
// whatever the cuts, the frames must equal those of the uncut stream.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/logger.h"
#include "protocol/core/socket/frame_assembler.h"

using kestrel::Bytes;
using kestrel::socket::Frame;
using kestrel::socket::FrameAssembler;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the message cuts; the rest is the stream.
  unsigned seed = data[0];
  Bytes stream(data + 1, data + size);

  std::vector<Bytes> whole;
  FrameAssembler reference(kestrel::NewNoopLogger());
  reference.Process(std::make_shared<const Bytes>(stream),
                    [&](Frame f) { whole.emplace_back(f.data.begin(), f.data.end()); });

  std::vector<Bytes> pieces;
  FrameAssembler cut(kestrel::NewNoopLogger());
  size_t pos = 0;
  while (pos < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 17;
    if (n > stream.size() - pos) n = stream.size() - pos;
    cut.Process(std::make_shared<const Bytes>(stream.begin() + pos, stream.begin() + pos + n),
                [&](Frame f) { pieces.emplace_back(f.data.begin(), f.data.end()); });
    pos += n;
  }
  if (pieces != whole) std::abort();
  return 0;
}
