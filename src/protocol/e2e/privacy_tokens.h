// Privacy tokens ("tctoken"): the tokens contacts issue to this account, which
// go with one-to-one messages and profile and presence requests, and the
// account's own token, issued to a contact at most once per week bucket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"
#include "protocol/e2e/users_host.h"
#include "store/store_types.h"

namespace kestrel::e2e {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr int64_t kTCTokenBucketSeconds = 604800;  // one week
// Tokens older than the start of the bucket this many buckets back are expired.
inline constexpr int64_t kTCTokenBucketsKept = 3;
inline constexpr std::chrono::hours kTCTokenDBPruneInterval{24};
inline constexpr std::chrono::seconds kTCTokenSenderTSCleanupInterval{kTCTokenBucketSeconds};

int64_t tcTokenBucket(TimePoint t);
// The start of the bucket three buckets before the one of now.
TimePoint tcTokenCutoff(TimePoint now);
// The zero time counts as expired.
bool isTCTokenExpired(TimePoint t, TimePoint now);
// True when no issue time is known or it lies in an earlier bucket than now.
bool shouldSendNewTCToken(std::optional<TimePoint> last_issue, TimePoint now);
// One-to-one destinations that take tokens: users on the phone-number or LID
// server, except the service account "0" and bots.
bool shouldSendTCTokenInChatAction(const types::JID& destination);

class PrivacyTokens {
 public:
  explicit PrivacyTokens(UsersHost& host) : host_(host) {}
  PrivacyTokens(const PrivacyTokens&) = delete;
  PrivacyTokens& operator=(const PrivacyTokens&) = delete;

  // The token to send to jid; empty when none is usable.
  Result<Bytes> ensureTCToken(const Context& ctx, const types::JID& jid);
  // The LID of a phone-number JID when the store knows it, else jid.
  types::JID resolveTCTokenStorageLID(const Context& ctx, const types::JID& jid);
  // Starts a pruning task at most once a day; never waits for one.
  void deleteExpiredPrivacyTokens();

  Status issuePrivacyToken(const Context& ctx, const types::JID& jid, TimePoint t);
  void issuePrivacyTokenAndSave(const types::JID& jid, TimePoint t);
  // After a one-to-one send: issues the own token in a task when one is due.
  void IssueAfterSendIfDue(const Context& ctx, const types::JID& destination);

  // True when the handling failed (the acknowledgement is then withheld).
  bool handlePrivacyTokenNotification(const Context& ctx, const binary::Node& node);

  // The remembered issue time for a storage JID.
  std::optional<TimePoint> SenderTimestamp(const types::JID& storage_jid) const;
  // Keeps t for jid unless one is already known; false for a zero or expired time.
  bool validateAndSetSenderTS(const types::JID& storage_jid, TimePoint t);

 private:
  void recordSenderTS(const types::JID& storage_jid, TimePoint t);
  void forgetSenderTS(const types::JID& storage_jid, TimePoint t);
  void cleanupSenderTSLocked(TimePoint now);

  UsersHost& host_;

  mutable std::mutex sender_ts_mu_;
  std::map<types::JID, TimePoint> tc_token_sender_ts_;  // under sender_ts_mu_
  TimePoint last_sender_ts_cleanup_{};                  // under sender_ts_mu_

  // tcTokenDBPruneLock: a try-lock that the pruning task releases when it ends,
  // so a flag rather than a mutex (a mutex must be released by its owner thread).
  std::atomic<bool> pruning_{false};
  std::mutex prune_time_mu_;
  TimePoint last_db_prune_{};  // under prune_time_mu_
};

}  // namespace kestrel::e2e
