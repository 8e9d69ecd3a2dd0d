// The one place where the user, token, device-list and message-secret modules
// meet the protocol Client: UsersHost over the Client, and the installation
// of their notification handlers.
#pragma once

#include <functional>
#include <memory>

#include "protocol/core/client.h"
#include "protocol/core/module_access.h"
#include "protocol/e2e/msg_secret.h"
#include "protocol/e2e/privacy_tokens.h"
#include "protocol/e2e/users_host.h"
#include "protocol/social/push_names.h"
#include "protocol/social/users.h"

namespace kestrel::social {

class UsersAdapter final : public e2e::UsersHost {
 public:
  explicit UsersAdapter(core::Client& client) : client_(client), access_(client) {}

  const LoggerPtr& Log() override { return client_.Log; }
  std::shared_ptr<store::Device> Device() override { return client_.Store; }
  ClockPtr Clock() override { return access_.Clock(); }
  Context BackgroundContext() override { return client_.BackgroundEventCtx; }
  bool IsMessenger() override { return client_.MessengerConfig.has_value(); }
  Result<binary::Node> SendIQ(const Context& ctx, core::InfoQuery query) override;
  Status SendNode(const Context& ctx, const binary::Node& node) override;
  std::string GenerateRequestID() override { return access_.GenerateRequestID(); }
  bool DispatchEvent(const events::Event& event) override { return client_.dispatchEvent(event); }
  bool Go(std::string name, std::function<void(const Context&)> fn) override;

 private:
  core::Client& client_;
  core::ModuleAccess access_;
};

// Everything the modules keep per client.
struct UsersModule {
  explicit UsersModule(core::Client& client)
      : adapter(client), tokens(adapter), secrets(adapter), users(adapter, tokens), push_names(adapter) {}
  UsersAdapter adapter;
  e2e::PrivacyTokens tokens;
  e2e::MessageSecrets secrets;
  Users users;
  PushNames push_names;
};

// Installs the "devices", "privacy_token", "picture", "status" and
// "account_sync" notification handlers. The module lives as long as the
// client holds its handlers.
std::shared_ptr<UsersModule> InstallUsers(core::Client& client);

// What the client runs at connect success (its DeleteExpiredPrivacyTokensHook).
std::function<void()> DeleteExpiredPrivacyTokensHook(const std::shared_ptr<UsersModule>& module);

// The token the client sends with presence subscriptions (its EnsureTCTokenHook),
// so that the module also remembers the stored issue time.
std::function<Result<Bytes>(const Context&, const types::JID&)> EnsureTCTokenHook(
    const std::shared_ptr<UsersModule>& module);

}  // namespace kestrel::social
