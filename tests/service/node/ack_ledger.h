// What the service pushed that the client must acknowledge: every message,
// receipt, notification and call, matched with the client's "ack" by class and id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/core/binary/node.h"

namespace kestrel::sim {

class AckLedger {
 public:
  struct Entry {
    std::string tag;
    std::string id;
    bool acked = false;
    std::string ack_error;  // the "error" attribute of the ack, if any
  };

  static bool NeedsAck(const binary::Node& pushed);
  void Pushed(const binary::Node& node);
  // Marks the matching push; false when the ack matches nothing.
  bool Acked(const binary::Node& ack);
  std::vector<Entry> Entries() const;
  std::vector<Entry> Unacked() const;
  // Real-time bound, so that a failing test ends.
  bool WaitAllAcked(std::chrono::milliseconds limit);
  size_t StrayAcks() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  size_t stray_ = 0;
};

}  // namespace kestrel::sim
