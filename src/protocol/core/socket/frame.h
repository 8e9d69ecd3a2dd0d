// One received frame: a view into shared storage, so that a frame that came
// whole inside one WebSocket message is never copied.
#pragma once

#include <memory>

#include "base/bytes.h"

namespace kestrel::socket {

struct Frame {
  std::shared_ptr<const Bytes> storage;
  ByteView data;

  static Frame Own(Bytes bytes) {
    auto s = std::make_shared<const Bytes>(std::move(bytes));
    return Frame{s, ByteView(*s)};
  }
};

}  // namespace kestrel::socket
