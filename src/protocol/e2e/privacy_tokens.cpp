#include "protocol/e2e/privacy_tokens.h"

#include "base/format.h"
#include "protocol/core/errors.h"

namespace kestrel::e2e {
namespace {

int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

int64_t tcTokenBucket(TimePoint t) { return FloorDiv(UnixSeconds(t), kTCTokenBucketSeconds); }

TimePoint tcTokenCutoff(TimePoint now) {
  return TimePoint{} + std::chrono::seconds((tcTokenBucket(now) - kTCTokenBucketsKept) * kTCTokenBucketSeconds);
}

bool isTCTokenExpired(TimePoint t, TimePoint now) { return t == TimePoint{} || t < tcTokenCutoff(now); }

bool shouldSendNewTCToken(std::optional<TimePoint> last_issue, TimePoint now) {
  return !last_issue || tcTokenBucket(*last_issue) < tcTokenBucket(now);
}

bool shouldSendTCTokenInChatAction(const types::JID& destination) {
  return (destination.Server == types::kDefaultUserServer || destination.Server == types::kHiddenUserServer) &&
         destination.User != "0" && !destination.IsBot();
}

types::JID PrivacyTokens::resolveTCTokenStorageLID(const Context& ctx, const types::JID& jid) {
  if (jid.Server != types::kDefaultUserServer) return jid;
  auto device = host_.Device();
  if (!device || !device->LIDs) return jid;
  auto lid = device->LIDs->GetLIDForPN(ctx, jid);
  if (!lid) {
    host_.Log()->Warnf("Failed to resolve LID for tctoken JID %s: %v", jid.String(), lid.error());
    return jid;
  }
  if (!lid->IsEmpty()) return lid->ToNonAD();
  return jid;
}

Result<Bytes> PrivacyTokens::ensureTCToken(const Context& ctx, const types::JID& jid) {
  auto device = host_.Device();
  if (!device || !device->GetID()) return Fail(core::kErrNotLoggedIn);
  deleteExpiredPrivacyTokens();
  if (!device->PrivacyTokens) return Bytes{};
  const types::JID storage = resolveTCTokenStorageLID(ctx, jid.ToNonAD());
  auto token = device->PrivacyTokens->GetPrivacyToken(ctx, storage);
  if (!token) return Fail(Errorf("failed to get privacy token: %w", token.error()));
  if (!*token) return Bytes{};
  validateAndSetSenderTS(storage, (*token)->SenderTimestamp);
  if ((*token)->Token.empty() || isTCTokenExpired((*token)->Timestamp, host_.Clock()->WallNow())) return Bytes{};
  return (*token)->Token;
}

void PrivacyTokens::deleteExpiredPrivacyTokens() {
  bool expected = false;
  if (!pruning_.compare_exchange_strong(expected, true)) return;
  const TimePoint now = host_.Clock()->WallNow();
  {
    std::lock_guard<std::mutex> g(prune_time_mu_);
    if (last_db_prune_ != TimePoint{} && now - last_db_prune_ < kTCTokenDBPruneInterval) {
      pruning_ = false;
      return;
    }
    last_db_prune_ = now;
  }
  const TimePoint cutoff = tcTokenCutoff(now);
  const bool started = host_.Go("delete expired tctokens", [this, cutoff](const Context&) {
    auto device = host_.Device();
    if (device && device->PrivacyTokens) {
      auto removed = device->PrivacyTokens->DeleteExpiredPrivacyTokens(host_.BackgroundContext(), cutoff);
      if (!removed) {
        host_.Log()->Warnf("Failed to remove expired tctokens from DB: %v", removed.error());
      } else if (*removed > 0) {
        host_.Log()->Infof("Removed %d expired tctokens from DB", *removed);
      }
    }
    pruning_ = false;
  });
  if (!started) pruning_ = false;
}

std::optional<TimePoint> PrivacyTokens::SenderTimestamp(const types::JID& storage_jid) const {
  std::lock_guard<std::mutex> g(sender_ts_mu_);
  auto it = tc_token_sender_ts_.find(storage_jid);
  if (it == tc_token_sender_ts_.end()) return std::nullopt;
  return it->second;
}

void PrivacyTokens::cleanupSenderTSLocked(TimePoint now) {
  if (last_sender_ts_cleanup_ != TimePoint{} && now - last_sender_ts_cleanup_ < kTCTokenSenderTSCleanupInterval) {
    return;
  }
  last_sender_ts_cleanup_ = now;
  const TimePoint cutoff = tcTokenCutoff(now);
  std::erase_if(tc_token_sender_ts_, [&](const auto& entry) { return entry.second < cutoff; });
}

bool PrivacyTokens::validateAndSetSenderTS(const types::JID& storage_jid, TimePoint t) {
  const TimePoint now = host_.Clock()->WallNow();
  std::lock_guard<std::mutex> g(sender_ts_mu_);
  if (tc_token_sender_ts_.contains(storage_jid)) return true;
  if (isTCTokenExpired(t, now)) return false;
  tc_token_sender_ts_[storage_jid] = t;
  cleanupSenderTSLocked(now);
  return true;
}

// An issue overwrites what was remembered: the next one is due a bucket later.
void PrivacyTokens::recordSenderTS(const types::JID& storage_jid, TimePoint t) {
  const TimePoint now = host_.Clock()->WallNow();
  std::lock_guard<std::mutex> g(sender_ts_mu_);
  tc_token_sender_ts_[storage_jid] = t;
  cleanupSenderTSLocked(now);
}

// A failed issue leaves the token due again, unless another issue came since.
void PrivacyTokens::forgetSenderTS(const types::JID& storage_jid, TimePoint t) {
  std::lock_guard<std::mutex> g(sender_ts_mu_);
  auto it = tc_token_sender_ts_.find(storage_jid);
  if (it != tc_token_sender_ts_.end() && it->second == t) tc_token_sender_ts_.erase(it);
}

Status PrivacyTokens::issuePrivacyToken(const Context& ctx, const types::JID& jid, TimePoint t) {
  binary::AttrMap attrs;
  attrs["jid"] = jid.ToNonAD();
  attrs["t"] = std::to_string(UnixSeconds(t));
  attrs["type"] = std::string("trusted_contact");
  core::InfoQuery q;
  q.Namespace = "privacy";
  q.Type = std::string(core::kIQSet);
  q.To = types::kServerJID;
  q.Content = binary::Nodes{binary::Node{"tokens", {}, binary::Nodes{binary::Node{"token", std::move(attrs), {}}}}};
  auto answer = host_.SendIQ(ctx, std::move(q));
  if (!answer) return Fail(answer.error());
  return Ok();
}

void PrivacyTokens::issuePrivacyTokenAndSave(const types::JID& jid, TimePoint t) {
  const Context ctx = host_.BackgroundContext();
  const types::JID storage = resolveTCTokenStorageLID(ctx, jid.ToNonAD());
  if (auto st = issuePrivacyToken(ctx, jid, t); !st) {
    forgetSenderTS(storage, t);
    host_.Log()->Warnf("Failed to issue privacy token for %s: %v", jid.String(), st.error());
    return;
  }
  recordSenderTS(storage, t);
  auto device = host_.Device();
  if (!device || !device->PrivacyTokens) return;
  auto token = device->PrivacyTokens->GetPrivacyToken(ctx, storage);
  if (!token) {
    host_.Log()->Warnf("Failed to load tctoken while persisting sender timestamp for %s: %v", storage.String(),
                       token.error());
    return;
  }
  if (!*token || (*token)->Token.empty()) return;
  store::PrivacyToken updated = **token;
  updated.SenderTimestamp = t;
  if (auto st = device->PrivacyTokens->PutPrivacyTokens(ctx, {updated}); !st) {
    host_.Log()->Warnf("Failed to persist privacy token sender timestamp for %s: %v", storage.String(), st.error());
  }
}

void PrivacyTokens::IssueAfterSendIfDue(const Context& ctx, const types::JID& destination) {
  if (!shouldSendTCTokenInChatAction(destination)) return;
  const types::JID storage = resolveTCTokenStorageLID(ctx, destination.ToNonAD());
  const TimePoint now = host_.Clock()->WallNow();
  if (!shouldSendNewTCToken(SenderTimestamp(storage), now)) return;
  // Remembered at once, so that sends racing this one do not issue a second token.
  recordSenderTS(storage, now);
  host_.Go("issue privacy token",
           [this, jid = destination.ToNonAD(), now](const Context&) { issuePrivacyTokenAndSave(jid, now); });
}

bool PrivacyTokens::handlePrivacyTokenNotification(const Context& ctx, const binary::Node& node) {
  const LoggerPtr& log = host_.Log();
  auto device = host_.Device();
  if (!device || !device->GetID()) {
    log->Debugf("Ignoring privacy token notification, session was deleted");
    return false;
  }
  const binary::Node* tokens = node.FindChildByTag({"tokens"});
  if (tokens == nullptr) {
    log->Warnf("privacy_token notification didn't contain <tokens> tag");
    return false;
  }
  auto ag = node.AttrGetter();
  const types::JID sender = ag.JID("from").ToNonAD();
  const auto sender_lid = ag.OptionalJID("sender_lid");
  if (!ag.OK()) {
    log->Warnf("privacy_token notification didn't have a sender (%v)", *ag.Error());
    return false;
  }
  const types::JID storage = sender_lid ? sender_lid->ToNonAD() : resolveTCTokenStorageLID(ctx, sender);
  for (const auto& child : tokens->GetChildren()) {
    auto cag = child.AttrGetter();
    if (child.Tag != "token") {
      log->Warnf("privacy_token notification contained unexpected <%s> tag", child.Tag);
      continue;
    }
    const std::string type = cag.OptionalString("type");
    if (type != "trusted_contact") {
      log->Warnf("privacy_token notification contained unexpected token type %s", type);
      continue;
    }
    const auto* bytes = std::get_if<Bytes>(&child.Content);
    if (bytes == nullptr) {
      log->Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    const TimePoint t = cag.UnixTime("t");
    if (!cag.OK()) log->Warnf("privacy_token notification is missing some fields: %v", *cag.Error());
    if (!device->PrivacyTokens) continue;
    store::PrivacyToken record;
    record.User = storage;
    record.Token = *bytes;
    record.Timestamp = t;
    if (auto st = device->PrivacyTokens->PutPrivacyTokens(ctx, {record}); !st) {
      log->Errorf("Failed to save privacy token from %s: %v", storage.String(), st.error());
    } else {
      log->Debugf("Received privacy token from %s (ts: %v)", storage.String(), t);
    }
  }
  return false;
}

}  // namespace kestrel::e2e
