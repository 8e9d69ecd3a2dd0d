#include "protocol/appstate/app_state_sync.h"

namespace kestrel::appstate {

void AppStateSync::handleAppStateRecovery(
    const Context& ctx, const std::string& request_id,
    const std::vector<WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage::PeerDataOperationResult>& results) {
  if (results.empty() || !results.front().has_syncdsnapshotfatalrecoveryresponse()) {
    log_->Warnf("No app state recovery data received for %s", request_id);
    return;
  }
  if (results.size() > 1) {
    log_->Warnf("Unexpected number of app state recovery results for %s: %d", request_id, results.size());
  }
  const auto& response = results.front().syncdsnapshotfatalrecoveryresponse();
  auto recovery = ParseRecovery(AsBytes(response.collectionsnapshot()), response.iscompressed());
  if (!recovery) {
    log_->Errorf("Failed to parse app state recovery blob for %s: %v", request_id, recovery.error());
    return;
  }
  const std::string& name = recovery->collectionname();
  const uint64_t version = recovery->version().version();
  std::vector<events::Event> out;
  {
    std::lock_guard<std::mutex> g(sync_mu_);
    auto current = client_.Store->AppState->GetAppStateVersion(ctx, name);
    if (!current) {
      log_->Errorf("Failed to get current app state %s version for %s: %v", name, request_id, current.error());
      return;
    }
    if (current->first >= version) {
      log_->Infof(
          "Ignoring app state recovery response for %s as current version %d is newer than or equal to recovery "
          "version %d",
          request_id, current->first, version);
      return;
    }
    log_->Infof("Handling app state recovery response for %s", request_id);
    // The recovered version and MACs and the contacts derived from them commit together.
    auto st = client_.Store->AppState->DoAppStateTxn(ctx, [&](const Context& tx) -> Status {
      auto mutations = proc_.ProcessRecovery(tx, *recovery);
      if (!mutations) {
        log_->Errorf("Failed to parse app state recovery blob for %s: %v", request_id, mutations.error());
        return Fail(mutations.error());
      }
      if (auto c =
              collectEventsToDispatch(tx, name, std::move(*mutations), true, EmitAppStateEventsOnFullSync.load(), out);
          !c) {
        log_->Errorf("Failed to collect app state events for %s: %v", request_id, c.error());
        return c;
      }
      return Ok();
    });
    if (!st) return;
  }
  out.push_back(events::AppStateSyncComplete{name, version, true});
  dispatchAll(out);
  log_->Infof("Finished handling app state recovery response for %s (%s to v%d)", request_id, name, version);
}

}  // namespace kestrel::appstate
