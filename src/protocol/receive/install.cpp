/*
 * Builds the receive hooks from the prekey and users modules, then registers one shared receiver
 * under three stanza tags. Either module may be null, which leaves its hooks unset. The event
 * poster is installed before the prekeys pointer moves into the hooks, because the local pointer
 * is empty after that.
 */
#include "protocol/receive/receiver.h"
#include "protocol/social/users_adapter.h"
#include "protocol/social/usync.h"

namespace kestrel::receive {

std::shared_ptr<Receiver> InstallReceive(core::Client& client, std::shared_ptr<e2e::PreKeys> prekeys,
                                         std::shared_ptr<social::UsersModule> users) {
  ReceiveHooks hooks;
  if (prekeys) {
    // Identity changes noticed while decrypting go to the bounded worker.
    prekeys->SetEventPoster([&client](std::function<void(const Context&)> fn) {
      core::ModuleAccess(client).Background(client.BackgroundEventCtx, std::move(fn));
    });
  }
  hooks.prekeys = std::move(prekeys);
  if (users) {
    // Points at the secrets member but shares ownership of the whole users module, so the module
    // lives as long as this hook does.
    hooks.secrets = std::shared_ptr<e2e::MessageSecrets>(users, &users->secrets);
    hooks.push_names = [users](const Context& ctx, const types::JID& user, const types::JID& alt,
                               const types::MessageInfo& info, const std::string& name) {
      users->push_names.updatePushName(ctx, user, alt, info, name);
    };
  }
  // The parser reads the child from a container node, as in user queries.
  hooks.verified_names = [](const binary::Node& child) {
    return social::ParseVerifiedName(binary::Node{"business", {}, binary::Nodes{child}});
  };
  auto receiver = std::make_shared<Receiver>(client, std::move(hooks));
  for (const char* tag : {"message", "status", "appdata"}) {
    client.SetNodeHandler(
        tag, [receiver](const Context& ctx, const binary::Node& node) { receiver->handleEncryptedMessage(ctx, node); });
  }
  return receiver;
}

}  // namespace kestrel::receive
