// Protocol messages of the own phone: history-sync notifications, LID
// migration data, answers to peer-data requests and app-state key shares,
// each handed to the module that owns it, and the receipts they call for.
#include "protocol/receive/receiver.h"

namespace kestrel::receive {

namespace {

using WAWebProtobufsE2E::ProtocolMessage;

constexpr const char* kHistSyncReceipt = "hist_sync";
constexpr const char* kPeerMsgReceipt = "peer_msg";

}  // namespace

bool Receiver::handleProtocolMessage(const Context& ctx, const types::MessageInfo& info, const ProtocolMessage& msg) {
  // Messages from others stop before any hook or receipt; true means no handler failed, not that
  // something was handled.
  if (!info.IsFromMe) return true;
  const auto& hooks = protocol_hooks_;
  if (msg.has_historysyncnotification()) {
    if (!client_.ManualHistorySyncDownload) {
      if (hooks.history_sync) {
        hooks.history_sync(ctx, info, msg.historysyncnotification());
      } else {
        client_.Log->Warnf("History sync notification %s not handled in this build", info.ID);
      }
    }
    // Automatic mode queues this receipt even with no hook installed or before the hook's work is
    // done. Manual mode queues it too, unless DisableManualHistorySyncReceipt is also set.
    if (!(client_.ManualHistorySyncDownload && client_.DisableManualHistorySyncReceipt)) {
      sendProtocolMessageReceiptLater(info.ID, kHistSyncReceipt);
    }
  }
  if (msg.has_lidmigrationmappingsyncmessage() && hooks.lid_migration) {
    hooks.lid_migration(ctx, msg.lidmigrationmappingsyncmessage().encodedmappingpayload());
  }
  // Only the two peer-data hooks below can turn this false; the other hooks return nothing, so
  // their failures don't reach the caller.
  bool ok = true;
  // Peer-data answers count only from device 0; one from another device number is skipped and the
  // result stays true.
  if (info.Sender.Device == 0 && msg.has_peerdataoperationrequestresponsemessage()) {
    const auto& resp = msg.peerdataoperationrequestresponsemessage();
    const PeerDataResults results(resp.peerdataoperationresult().begin(), resp.peerdataoperationresult().end());
    switch (resp.peerdataoperationrequesttype()) {
      case WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND:
        if (hooks.placeholder_resend) ok = hooks.placeholder_resend(ctx, resp.stanzaid(), results);
        break;
      case WAWebProtobufsE2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY:
        if (hooks.app_state_recovery) ok = hooks.app_state_recovery(ctx, resp.stanzaid(), results);
        break;
      default:
        break;
    }
  }
  // Hook and key share are copied into the task, since msg is only borrowed for the length of this
  // call.
  if (msg.has_appstatesynckeyshare() && hooks.app_state_key_share) {
    // The keys are stored even when the message's own handling is cancelled.
    access_.Go("app state key share", [fn = hooks.app_state_key_share, share = msg.appstatesynckeyshare()](
                                          const Context& task_ctx) { fn(task_ctx, share); });
  }
  // Independent of the receipt above and of ok: a history-sync notification in the "peer" category
  // can queue both a hist_sync and a peer_msg receipt.
  if (info.Category == "peer") sendProtocolMessageReceiptLater(info.ID, kPeerMsgReceipt);
  return ok;
}

void Receiver::sendProtocolMessageReceiptLater(const std::string& id, const std::string& type) {
  // Id and type are captured by value because the caller's strings may be gone when the worker
  // runs. The worker also gets its own context, not that of the stanza being handled.
  access_.Background(client_.BackgroundEventCtx, [this, id, type](const Context& ctx) {
    if (auto st = SendProtocolMessageReceipt(ctx, id, type); !st) {
      client_.Log->Warnf("Failed to send acknowledgement for protocol message %s: %v", id, st.error());
    }
  });
}

Status Receiver::SendProtocolMessageReceipt(const Context& ctx, const std::string& id, const std::string& type) {
  // An empty id counts as success, so the background caller logs no warning for it.
  if (id.empty()) return {};
  auto own = client_.Store->GetID();
  if (!own) return Fail(core::kErrNotLoggedIn);
  binary::AttrMap attrs;
  attrs["id"] = id;
  attrs["type"] = type;
  attrs["to"] = own->ToNonAD();
  auto sent = access_.SendNode(ctx, binary::Node{"receipt", std::move(attrs), {}});
  if (!sent) return Fail(sent.error());
  return {};
}

}  // namespace kestrel::receive
