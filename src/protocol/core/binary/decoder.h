// Reads nodes from the binary form and unwraps frame payloads.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"

namespace kestrel::binary {

// The node bytes of a frame payload: the flag byte dropped and, when flag bit
// 2 is set, the rest inflated as a zlib stream (at most kMaxInflatedSize bytes).
Result<Bytes> Unpack(ByteView payload);

// Decodes one node. When bytes remain after it, the error is a
// LeftoverBytesError that still holds the decoded node.
Result<Node> Unmarshal(ByteView data);

// Unpack and Unmarshal in one step, without copying an uncompressed payload.
Result<Node> DecodePayload(ByteView payload);

// "%d leftover bytes after decoding"; Is(err, kErrLeftoverBytes) matches it.
class LeftoverBytesError : public ErrorBase {
 public:
  LeftoverBytesError(Node node, size_t count) : node_(std::move(node)), count_(count) {}
  std::string Message() const override;
  bool Is(const kestrel::Error& target) const override;
  const Node& node() const { return node_; }
  size_t count() const { return count_; }

 private:
  Node node_;
  size_t count_;
};

}  // namespace kestrel::binary
