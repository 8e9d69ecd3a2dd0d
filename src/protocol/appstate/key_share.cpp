#include "base/encoding.h"
#include "protocol/appstate/app_state_sync.h"
#include "protocol/core/errors.h"

namespace kestrel::appstate {
namespace {

constexpr auto kKeyRequestInterval = std::chrono::hours(24);

}  // namespace

void AppStateSync::handleAppStateSyncKeyShare(const Context& ctx,
                                              const WAWebProtobufsE2E::AppStateSyncKeyShare& share) {
  log_->Infof("Got %d new app state keys", share.keys_size());
  bool any_requested = false;
  {
    std::shared_lock<std::shared_mutex> g(key_requests_mu_);
    auto& keys = *client_.Store->AppStateKeys;
    for (const auto& key : share.keys()) {
      ByteView id = AsBytes(key.keyid().keyid());
      std::string fingerprint;
      if (!key.keydata().fingerprint().SerializeToString(&fingerprint)) {
        log_->Errorf("Failed to marshal fingerprint of app state sync key %X", id);
        continue;
      }
      const bool requested = key_requests_.count(HexEncode(id)) > 0;
      any_requested = any_requested || requested;
      const std::string& data = key.keydata().keydata();
      const int64_t ts = key.keydata().timestamp();
      auto existing = keys.GetAppStateSyncKey(ctx, id);
      if (!existing) {
        log_->Errorf("Failed to check for existing app state sync key %X: %v", id, existing.error());
      } else if (*existing && !(*existing)->Data.empty() && (*existing)->Data != Bytes(data.begin(), data.end())) {
        log_->Warnf(
            "Ignoring app state sync key %X with different data than the stored key (stored ts: %d, new ts: %d, "
            "requested: %t)",
            id, (*existing)->Timestamp, ts, requested);
        continue;
      }
      store::AppStateSyncKey record;
      record.Data = Bytes(data.begin(), data.end());
      record.Fingerprint = Bytes(fingerprint.begin(), fingerprint.end());
      record.Timestamp = ts;
      if (auto st = keys.PutAppStateSyncKey(ctx, id, record); !st) {
        log_->Errorf("Failed to store app state sync key %X: %v", id, st.error());
        continue;
      }
      log_->Debugf("Received app state sync key %X (ts: %d, requested: %t)", id, ts, requested);
    }
  }
  for (auto name : kAllPatchNames) {
    if (auto st = FetchAppState(ctx, name, false, !any_requested); !st) {
      log_->Errorf("Failed to do initial fetch of app state %s: %v", name, st.error());
    }
  }
  {
    std::lock_guard<std::mutex> g(key_share_mu_);
    key_share_handled_ = true;
  }
  key_share_cv_.notify_all();
}

Status AppStateSync::SyncNeverSynced(const Context& ctx) {
  if (!client_.Store) return Fail(core::kErrClientIsNil);
  auto latest = client_.Store->AppStateKeys->GetLatestAppStateSyncKeyID(ctx);
  if (!latest) return Fail(latest.error());
  if (latest->empty()) {
    // A new link: the phone shares its keys soon after the login, and that share starts the first fetch.
    std::unique_lock<std::mutex> lk(key_share_mu_);
    auto shared = ctx.WaitUntil(lk, key_share_cv_, std::chrono::steady_clock::now() + kKeyShareWait,
                                [this] { return key_share_handled_; });
    if (!shared) return Fail(shared.error());
    if (!*shared) return Fail(Error::New("the phone shared no app state keys"));
  }
  std::optional<Error> last;
  auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(kInitialSyncBackoff);
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> failed;
    for (auto name : kAllPatchNames) {
      auto version = client_.Store->AppState->GetAppStateVersion(ctx, std::string(name));
      if (version && version->first != 0) continue;
      Status st = version ? FetchAppState(ctx, name, false, true) : Fail(version.error());
      if (st) continue;
      if (ctx.Done()) return Fail(ctx.Err().value_or(kErrCanceled));
      failed.emplace_back(name);
      last = st.error();
    }
    if (failed.empty()) return Ok();
    if (attempt >= kInitialSyncAttempts) {
      log_->Warnf("Giving up the initial app state sync of %v after %d attempts: %v", failed, attempt, *last);
      return Fail(*last);
    }
    log_->Warnf("Initial app state sync of %v failed (attempt %d of %d): %v; trying again in %v", failed, attempt,
                kInitialSyncAttempts, *last, pause);
    if (auto slept = access_.Clock()->Sleep(ctx, pause); !slept) return slept;
    pause *= 2;
  }
}

void AppStateSync::requestMissingAppStateKeys(const Context& ctx, const PatchList& list) {
  std::vector<Bytes> to_request;
  {
    std::unique_lock<std::shared_mutex> g(key_requests_mu_);
    auto missing = proc_.GetMissingKeyIDs(ctx, list);
    if (!missing) {
      log_->Errorf("Failed to get missing app state key IDs: %v", missing.error());
      return;
    }
    const auto now = access_.Clock()->WallNow();
    for (auto& id : *missing) {
      const std::string hex = HexEncode(id);
      auto it = key_requests_.find(hex);
      if (it != key_requests_.end() && now - it->second <= kKeyRequestInterval) continue;
      key_requests_[hex] = now;
      to_request.push_back(std::move(id));
    }
  }
  requestAppStateKeys(ctx, to_request);
}

void AppStateSync::requestAppStateKeys(const Context& ctx, const std::vector<Bytes>& key_ids) {
  if (key_ids.empty()) return;
  std::vector<std::string> hex;
  WAWebProtobufsE2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  for (const auto& id : key_ids) {
    hex.push_back(HexEncode(id));
    pm->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid(std::string(id.begin(), id.end()));
  }
  log_->Infof("Sending key request for app state keys %+v", hex);
  // The session sets the sender at login; without it (a bare client) the request fails and is logged.
  Status st = SendPeerMessage ? SendPeerMessage(ctx, msg) : Fail(Error::New("peer message sending is not installed"));
  if (!st) log_->Errorf("Failed to send app state key request: %v", st.error());
}

}  // namespace kestrel::appstate
