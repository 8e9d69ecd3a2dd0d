// The JSON form of nodes: arbitrary text must parse or fail cleanly, and a
// parsed node must print, encode and read back from its own JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/core/binary/decoder.h"
#include "protocol/core/binary/encoder.h"
#include "protocol/core/binary/node_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrel::binary;
  auto node = NodeFromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!node) return 0;
  (void)node->String();
  if (auto encoded = Marshal(*node); encoded) (void)DecodePayload(*encoded);
  auto back = NodeFromJSON(NodeToJSON(*node));
  if (!back) abort();
  return 0;
}
