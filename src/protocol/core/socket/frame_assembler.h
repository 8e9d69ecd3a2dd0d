// Cuts the WebSocket byte stream into frames, each preceded by a 3-byte
// big-endian length. Frames and lengths may be split across messages.
#pragma once

#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/logger.h"
#include "protocol/core/socket/frame.h"

namespace kestrel::socket {

class FrameAssembler {
 public:
  using Deliver = std::function<void(Frame)>;

  explicit FrameAssembler(LoggerPtr log) : log_(std::move(log)) {}

  // Feeds one binary WebSocket message; calls deliver for each frame it completes, in order.
  void Process(std::shared_ptr<const Bytes> message, const Deliver& deliver);

  // True while a frame or a length is incomplete.
  bool Pending() const { return incoming_ != nullptr || !partial_header_.empty(); }

  // Bytes held for the incomplete frame; follows what arrived, not what the length declared.
  size_t BufferedCapacity() const { return incoming_ ? incoming_->capacity() : 0; }

 private:
  void Reset();

  LoggerPtr log_;
  std::shared_ptr<Bytes> incoming_;
  size_t incoming_length_ = 0;
  Bytes partial_header_;
};

}  // namespace kestrel::socket
