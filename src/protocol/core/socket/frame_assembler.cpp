#include "protocol/core/socket/frame_assembler.h"

#include <algorithm>

#include "protocol/core/socket/service_constants.h"

namespace kestrel::socket {

void FrameAssembler::Reset() {
  incoming_.reset();
  incoming_length_ = 0;
  partial_header_.clear();
}

void FrameAssembler::Process(std::shared_ptr<const Bytes> message, const Deliver& deliver) {
  if (!message) return;
  std::shared_ptr<const Bytes> storage = std::move(message);
  if (!partial_header_.empty()) {
    auto joined = std::make_shared<Bytes>();
    joined->reserve(partial_header_.size() + storage->size());
    joined->insert(joined->end(), partial_header_.begin(), partial_header_.end());
    joined->insert(joined->end(), storage->begin(), storage->end());
    partial_header_.clear();
    storage = std::move(joined);
  }
  ByteView data(*storage);
  while (!data.empty()) {
    if (incoming_ != nullptr) {
      size_t n = std::min(incoming_length_ - incoming_->size(), data.size());
      incoming_->insert(incoming_->end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      if (incoming_->size() == incoming_length_) {
        std::shared_ptr<const Bytes> done = std::move(incoming_);
        Reset();
        deliver(Frame{done, ByteView(*done)});
      }
      continue;
    }
    if (data.size() < kFrameLengthSize) {
      partial_header_.assign(data.begin(), data.end());
      log_->Warnf("Received partial header (report if this happens often)");
      return;
    }
    size_t length = (size_t{data[0]} << 16) | (size_t{data[1]} << 8) | size_t{data[2]};
    data = data.subspan(kFrameLengthSize);
    if (data.size() >= length) {
      ByteView frame = data.first(length);
      data = data.subspan(length);
      Reset();
      deliver(Frame{storage, frame});
      continue;
    }
    // A peer's 3-byte header alone must not make us hold the declared 16 MiB: the
    // buffer grows with what arrives.
    incoming_ = std::make_shared<Bytes>(data.begin(), data.end());
    incoming_length_ = length;
    return;
  }
}

}  // namespace kestrel::socket
