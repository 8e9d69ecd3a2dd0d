// The node router's answer to the media connection query: the hosts, the
// upload token and the TTL of the test's choosing, and a count of queries.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/service/node/node_router.h"

namespace kestrel::sim {

struct MediaConnAnswer {
  std::vector<std::string> hosts;
  std::string auth = "sim-upload-token";
  int64_t ttl = 300;
  int error_code = 0;  // not 0: an iq error with this code instead
};

class MediaConnScript {
 public:
  // Answers every "w:m" media_conn query of router from now on.
  static std::shared_ptr<MediaConnScript> Install(NodeRouter& router, MediaConnAnswer answer);

  void Set(MediaConnAnswer answer);
  int Queries() const { return queries_.load(); }
  binary::Node Reply(const binary::Node& request);

  // From now on a query's answer waits (on the router's thread) until
  // Release, or at most 10 s so that a failed test cannot hang the router.
  void Hold();
  void Release();
  // True once a held query has arrived, within limit.
  bool WaitHeld(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int held_ = 0;
  MediaConnAnswer answer_;
  std::atomic<int> queries_{0};
};

}  // namespace kestrel::sim
