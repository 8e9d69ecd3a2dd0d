#include "protocol/social/users_adapter.h"

namespace kestrel::social {

Result<binary::Node> UsersAdapter::SendIQ(const Context& ctx, core::InfoQuery query) {
  return access_.SendIQ(ctx, std::move(query));
}

Status UsersAdapter::SendNode(const Context& ctx, const binary::Node& node) {
  auto sent = access_.SendNode(ctx, node);
  if (!sent) return Fail(sent.error());
  return Ok();
}

// The modules' side work (token issuing and pruning, push-name updates) is
// started by remote input, so it runs on the client's bounded background
// worker rather than on threads of its own.
bool UsersAdapter::Go(std::string name, std::function<void(const Context&)> fn) {
  (void)name;
  return access_.Background(client_.BackgroundEventCtx, std::move(fn));
}

std::shared_ptr<UsersModule> InstallUsers(core::Client& client) {
  auto module = std::make_shared<UsersModule>(client);
  Users* users = &module->users;
  client.SetNotificationHandler("devices", [module, users](const Context& ctx, const binary::Node& node) {
    return users->handleDeviceNotification(ctx, node);
  });
  client.SetNotificationHandler("privacy_token", [module](const Context& ctx, const binary::Node& node) {
    return module->tokens.handlePrivacyTokenNotification(ctx, node);
  });
  client.SetNotificationHandler("picture", [module, users](const Context& ctx, const binary::Node& node) {
    return users->handlePictureNotification(ctx, node);
  });
  client.SetNotificationHandler("status", [module, users](const Context& ctx, const binary::Node& node) {
    return users->handleStatusNotification(ctx, node);
  });
  client.SetNotificationHandler(
      "account_sync",
      [module, users](const Context& ctx, const binary::Node& node) {
        return users->handleAccountSyncNotification(ctx, node);
      },
      true);
  return module;
}

std::function<void()> DeleteExpiredPrivacyTokensHook(const std::shared_ptr<UsersModule>& module) {
  std::weak_ptr<UsersModule> weak = module;
  return [weak] {
    if (auto m = weak.lock()) m->tokens.deleteExpiredPrivacyTokens();
  };
}

std::function<Result<Bytes>(const Context&, const types::JID&)> EnsureTCTokenHook(
    const std::shared_ptr<UsersModule>& module) {
  std::weak_ptr<UsersModule> weak = module;
  return [weak](const Context& ctx, const types::JID& jid) -> Result<Bytes> {
    if (auto m = weak.lock()) return m->tokens.ensureTCToken(ctx, jid);
    return Bytes{};
  };
}

}  // namespace kestrel::social
