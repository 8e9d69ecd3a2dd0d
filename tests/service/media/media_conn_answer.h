// The node router's answer to the media connection query: the hosts, the
// upload token and the TTL of the test's choosing, and a count of queries.
#pragma once

#include <atomic>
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
};

class MediaConnScript {
 public:
  // Answers every "w:m" media_conn query of router from now on.
  static std::shared_ptr<MediaConnScript> Install(NodeRouter& router, MediaConnAnswer answer);

  void Set(MediaConnAnswer answer);
  int Queries() const { return queries_.load(); }
  binary::Node Reply(const binary::Node& request);

 private:
  mutable std::mutex mu_;
  MediaConnAnswer answer_;
  std::atomic<int> queries_{0};
};

}  // namespace kestrel::sim
