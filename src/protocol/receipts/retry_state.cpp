/*
 * Decides whether a retry may force a new session with a device, and returns the reason text or
 * nullopt. A request must pass the device rule and then its user's budget before its time is
 * written to the map, which is pruned when full. One lock covers the whole decision, so two
 * threads cannot both pass on the same old entry.
 */
#include "protocol/receipts/retry_state.h"

#include <algorithm>

namespace kestrel::receipts {

std::optional<std::string> SessionRecreateHistory::Decide(const types::JID& device, bool has_session,
                                                          int64_t retry_count, TimePoint now) {
  std::lock_guard<std::mutex> g(sessionRecreateHistoryLock);
  const std::string key = device.String();
  std::string reason;
  if (!has_session) {
    reason = "we don't have a Signal session with them";
  } else if (auto it = last_.find(key);
             retry_count > 1 && (it == last_.end() || now - it->second >= kSessionRecreateInterval)) {
    reason = "retry count > 1 and over an hour since last recreation";
  } else {
    return std::nullopt;
  }
  // However the receipts are written, one user gets only a few fresh sessions an hour.
  if (!per_user_.Take(device.ToNonAD().String(), now)) return std::nullopt;
  // Room is needed only for a device not in the map yet: at 4096 entries the expired ones go
  // first, and if that frees nothing, the oldest one goes.
  if (last_.size() >= kMaxTrackedRecreations && last_.count(key) == 0) {
    for (auto it = last_.begin(); it != last_.end();) {
      it = now - it->second >= kSessionRecreateInterval ? last_.erase(it) : std::next(it);
    }
    if (last_.size() >= kMaxTrackedRecreations) {
      last_.erase(std::min_element(last_.begin(), last_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  last_[key] = now;
  return reason;
}

size_t SessionRecreateHistory::Size() const {
  std::lock_guard<std::mutex> g(sessionRecreateHistoryLock);
  return last_.size();
}

}  // namespace kestrel::receipts
