// Every node between the service and the client, both ways, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "tests/service/node/node_match.h"

namespace kestrel::sim {

enum class Direction { kFromClient, kToClient };

struct TranscriptEntry {
  Direction direction;
  int connection = 0;  // 1-based index of the connection
  binary::Node node;
  Bytes frame;  // the frame payload as it went over the wire (flag byte first)
};

class Transcript {
 public:
  void Add(TranscriptEntry entry);
  std::vector<TranscriptEntry> Entries() const;
  std::vector<TranscriptEntry> Matching(Direction dir, const NodeMatch& match) const;
  // Waits (real time, bounded by ctx) until at least n nodes match.
  Result<std::vector<TranscriptEntry>> WaitFor(const Context& ctx, Direction dir, const NodeMatch& match, size_t n = 1);
  // The same, with a real-time limit so that a failing test ends.
  std::optional<std::vector<TranscriptEntry>> WaitFor(Direction dir, const NodeMatch& match, size_t n,
                                                      std::chrono::milliseconds limit);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TranscriptEntry> entries_;
};

}  // namespace kestrel::sim
