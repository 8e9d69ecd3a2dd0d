/*
 * Connects pairing to the protocol client in both directions. Calls from pairing go through the
 * adapter to the client, and incoming pairing requests and notifications reach pairing through
 * handlers registered in the client. Those handlers and the caller share ownership of one object
 * that holds both the adapter and the pairing state.
 */
#include "protocol/core/pairing/client_adapter.h"

namespace kestrel::pairing {

Result<binary::Node> ClientAdapter::SendIQ(const Context& ctx, core::InfoQuery query) {
  return client_.sendIQ(ctx, std::move(query));
}

// Pairing needs only success or failure, so the value that sendNode returns is dropped.
Status ClientAdapter::SendNode(const Context& ctx, const binary::Node& node) {
  auto sent = client_.sendNode(ctx, node);
  if (!sent) return Fail(sent.error());
  return Ok();
}

void ClientAdapter::Go(std::string name, std::function<void(const Context&)> fn) {
  client_.tasks().Go(std::move(name), std::move(fn));
}

void ClientAdapter::SetServerTimeOffset(std::chrono::seconds offset) { client_.SetServerTimeOffset(offset); }

void ClientAdapter::ExpectPairingDisconnect() { client_.ExpectDisconnect(); }

namespace {

// The adapter must stay declared before pairing: members are constructed in that order, pairing is
// built from the adapter, and destruction runs in reverse.
struct Installed {
  ClientAdapter adapter;
  Pairing pairing;
  explicit Installed(core::Client& c) : adapter(c), pairing(adapter) {}
};

}  // namespace

std::shared_ptr<Pairing> InstallPairing(core::Client& client) {
  auto installed = std::make_shared<Installed>(client);
  // This aliasing pointer points at the pairing member but keeps the whole Installed object alive,
  // including the adapter. The adapter holds only a plain reference to the client, so the pointer
  // must not be used once the client is gone.
  std::shared_ptr<Pairing> pairing(installed, &installed->pairing);
  client.SetNodeHandler("iq:pair-device", [pairing](const Context& ctx, const binary::Node& node) {
    pairing->handlePairDevice(ctx, node);
  });
  client.SetNodeHandler("iq:pair-success", [pairing](const Context& ctx, const binary::Node& node) {
    pairing->handlePairSuccess(ctx, node);
  });
  client.SetNotificationHandler(
      "link_code_companion_reg",
      [pairing, log = client.Log](const Context& ctx, const binary::Node& node) {
        if (auto st = pairing->handleCodePairNotification(ctx, node); !st) {
          log->Errorf("Failed to handle code pair notification: %s", st.error().Message());
        }
        // The return value is the failure flag of the notification; an error is logged above but
        // not reported as failed handling.
        return false;
      },
      true);
  client.SetNotificationHandler("companion_reg_refresh",
                                [pairing, log = client.Log](const Context&, const binary::Node& node) {
                                  // Either child is enough to rotate the secret; anything else is
                                  // only logged.
                                  if (node.FindChildByTag({"companion_reg_refresh"}) != nullptr ||
                                      node.FindChildByTag({"pair-device-rotate-qr"}) != nullptr) {
                                    pairing->rotateADVSecret();
                                  } else {
                                    log->Debugf("Unrecognized companion reg refresh notification: %s", node.String());
                                  }
                                  return false;
                                });
  client.SetNotificationHandler("passkey_prologue_request", [pairing](const Context& ctx, const binary::Node& node) {
    pairing->handlePasskeyPrologue(ctx, node);
    return false;
  });
  client.SetNotificationHandler(
      "crsc_continuation",
      [pairing](const Context& ctx, const binary::Node& node) {
        pairing->handlePasskeyContinuation(ctx, node);
        return false;
      },
      true);
  return pairing;
}

}  // namespace kestrel::pairing
