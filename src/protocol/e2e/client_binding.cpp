#include "protocol/e2e/client_binding.h"

#include "protocol/core/pairing/client_adapter.h"

namespace kestrel::e2e {
namespace {

struct Installed {
  pairing::ClientAdapter adapter;
  PreKeys prekeys;
  explicit Installed(core::Client& c) : adapter(c), prekeys(adapter) {}
};

}  // namespace

std::shared_ptr<PreKeys> InstallPreKeys(core::Client& client) {
  auto installed = std::make_shared<Installed>(client);
  std::shared_ptr<PreKeys> prekeys(installed, &installed->prekeys);
  client.UploadPreKeysHook = [prekeys](const Context& ctx, bool initial) { prekeys->uploadPreKeys(ctx, initial); };
  client.SetNotificationHandler(
      "encrypt",
      [prekeys](const Context& ctx, const binary::Node& node) {
        prekeys->handleEncryptNotification(ctx, node);
        return false;
      },
      true);
  return prekeys;
}

}  // namespace kestrel::e2e
