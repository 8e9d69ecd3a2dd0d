#include "protocol/history/install.h"

namespace kestrel::history {

void FillProtocolMessageHooks(receive::ProtocolMessageHooks& hooks, const std::shared_ptr<HistorySyncModule>& module) {
  hooks.history_sync = [module](const Context& ctx, const types::MessageInfo& info, const Notification& notification) {
    if (auto st = module->QueueNotification(ctx, notification); !st) {
      module->Log()->Warnf("History sync notification %s dropped: %v", info.ID, st.error());
    }
  };
  hooks.lid_migration = [module](const Context& ctx, const std::string& payload) {
    module->storeLIDSyncMessage(ctx, payload);
  };
  hooks.placeholder_resend = [module](const Context& ctx, const std::string& stanza_id,
                                      const receive::PeerDataResults& results) {
    return module->handlePlaceholderResendResponse(ctx, stanza_id, results);
  };
}

}  // namespace kestrel::history
