// Frame payloads from the server: unpack, decode and render arbitrary bytes;
// whatever decodes must encode again and decode once more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/core/binary/decoder.h"
#include "protocol/core/binary/encoder.h"

namespace {

// A node tagged "0" is written as an empty list header by design, which does
// not decode as a node again.
bool HasZeroTag(const kestrel::binary::Node& n) {
  if (n.Tag == "0") return true;
  for (const auto& c : n.GetChildren()) {
    if (HasZeroTag(c)) return true;
  }
  for (const auto& [key, value] : n.Attrs) {
    if (const auto* list = std::get_if<kestrel::binary::Nodes>(&value)) {
      for (const auto& c : *list) {
        if (HasZeroTag(c)) return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrel::binary;
  kestrel::ByteView in(data, size);
  auto body = Unpack(in);
  if (!body) return 0;
  auto node = Unmarshal(*body);
  if (!node) {
    if (const auto* left = kestrel::As<LeftoverBytesError>(node.error())) (void)left->node().String();
    return 0;
  }
  (void)node->String();
  auto again = Marshal(*node);
  if (!again) abort();
  auto back = DecodePayload(*again);
  if (!back && !HasZeroTag(*node)) abort();
  if (!back) return 0;
  (void)back->String();
  return 0;
}
