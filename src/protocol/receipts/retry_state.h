// When a session is forced anew for a retry: at most once per hour per
// device, and at most a few devices of one user per hour, for a bounded
// number of devices, so that retry receipts cannot make this device fetch
// (and use up) prekey bundles without limit.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/core/types/jid.h"
#include "protocol/receive/retry_budget.h"

namespace kestrel::receipts {

inline constexpr std::chrono::hours kSessionRecreateInterval{1};
inline constexpr size_t kMaxTrackedRecreations = 4096;
inline constexpr size_t kMaxRecreationsPerUser = 8;

class SessionRecreateHistory {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Whether a re-creation for the device is allowed now; when it is, it is recorded.
  // has_session: whether a session with the device exists; retry_count: of the receipt.
  std::optional<std::string> Decide(const types::JID& device, bool has_session, int64_t retry_count, TimePoint now);
  size_t Size() const;

 private:
  mutable std::mutex sessionRecreateHistoryLock;
  std::map<std::string, TimePoint> last_;  // under the lock, by device text
  receive::WindowBudget per_user_{kMaxTrackedRecreations, kMaxRecreationsPerUser, kSessionRecreateInterval};
};

}  // namespace kestrel::receipts
