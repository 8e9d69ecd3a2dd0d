#include "protocol/appstate/app_state_sync.h"
#include "protocol/appstate/errors.h"
#include "protocol/core/errors.h"

namespace kestrel::appstate {

bool AppStateSync::handleAppStateNotification(const Context& ctx, const binary::Node& node) {
  for (const auto& collection : node.GetChildrenByTag("collection")) {
    auto ag = collection.AttrGetter();
    const std::string name = ag.String("name");
    const uint64_t version = ag.Uint64("version");
    log_->Debugf("Got server sync notification that app state %s has updated to version %d", name, version);
    auto st = FetchAppState(ctx, name, false, false);
    if (st) continue;
    const Error& err = st.error();
    if (As<core::DisconnectedError>(err) != nullptr || Is(err, core::kErrNotConnected)) {
      log_->Errorf("Failed to sync app state after notification: %v, not trying to sync other states", err);
      return true;
    }
    if (Is(err, kErrRateLimited)) {
      log_->Warnf("Not syncing app state after notification: %v", err);
    } else {
      log_->Errorf("Failed to sync app state after notification: %v", err);
    }
  }
  return false;
}

std::shared_ptr<AppStateSync> InstallAppState(core::Client& client, std::shared_ptr<media::Media> media) {
  auto sync = std::make_shared<AppStateSync>(client, std::move(media));
  client.SetNotificationHandler(
      "server_sync",
      [sync](const Context& ctx, const binary::Node& node) { return sync->handleAppStateNotification(ctx, node); },
      true);
  return sync;
}

}  // namespace kestrel::appstate
