// Queries about other users (user info, device lists, profile pictures),
// privacy settings, and the picture, status, blocklist and privacy
// notifications with the events they raise.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/privacy_settings.h"
#include "protocol/e2e/device_cache.h"
#include "protocol/e2e/device_notifications.h"
#include "protocol/e2e/privacy_tokens.h"
#include "protocol/e2e/users_host.h"
#include "protocol/social/usync.h"

namespace kestrel::social {

extern const Error kErrProfilePictureUnauthorized;  // "the user has hidden their profile picture from you"
extern const Error kErrProfilePictureNotSet;        // "that user or group does not have a profile picture"

// Messenger device queries go in chunks of at most this many users.
inline constexpr size_t kFBDeviceQueryChunk = 15;

struct ProfilePictureInfo {
  std::string URL;
  std::string ID;
  std::string Type;
  std::string DirectPath;
  Bytes Hash;
};

struct ProfilePictureParams {
  bool Preview = false;
  std::string ExistingID;
  bool IsCommunity = false;
  types::JID CommonGID;
  std::string InviteCode;
  std::string PersonaID;
};

class Users {
 public:
  Users(e2e::UsersHost& host, e2e::PrivacyTokens& tokens)
      : host_(host), tokens_(tokens), device_notifications_(host, devices_) {}

  Result<binary::Node> usync(const Context& ctx, const std::vector<types::JID>& jids, std::string_view mode,
                             std::string_view context, binary::Nodes query, std::span<const UsyncExtras> extras = {});
  Result<std::map<types::JID, UserInfo>> GetUserInfo(const Context& ctx, const std::vector<types::JID>& jids);
  Result<std::vector<types::JID>> GetUserDevices(const Context& ctx, const std::vector<types::JID>& jids);
  Result<std::optional<ProfilePictureInfo>> GetProfilePictureInfo(const Context& ctx, const types::JID& jid,
                                                                  const ProfilePictureParams& params = {});

  Result<types::PrivacySettings> TryFetchPrivacySettings(const Context& ctx, bool ignore_cache);
  // The zero value on failure.
  types::PrivacySettings GetPrivacySettings(const Context& ctx);

  // Notification handlers: true when handling failed.
  bool handlePictureNotification(const Context& ctx, const binary::Node& node);
  bool handleStatusNotification(const Context& ctx, const binary::Node& node);
  bool handleAccountSyncNotification(const Context& ctx, const binary::Node& node);
  bool handleDeviceNotification(const Context& ctx, const binary::Node& node);
  void handleBlocklist(const Context& ctx, const binary::Node& node);
  void handlePrivacySettingsNotification(const Context& ctx, const binary::Node& node);

  e2e::DeviceCache& deviceCache() { return devices_; }
  e2e::DeviceNotifications& deviceNotifications() { return device_notifications_; }

 private:
  Result<std::vector<types::JID>> queryFBDevices(const Context& ctx, const std::vector<types::JID>& jids);

  e2e::UsersHost& host_;
  e2e::PrivacyTokens& tokens_;
  e2e::DeviceCache devices_;
  e2e::DeviceNotifications device_notifications_;

  mutable std::mutex privacy_mu_;
  std::shared_ptr<const types::PrivacySettings> privacy_settings_;  // under privacy_mu_, replaced whole
};

}  // namespace kestrel::social
