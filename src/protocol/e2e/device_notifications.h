// Keeps the device cache current from the server's "devices" notifications
// and from the own-device list of "account_sync".
#pragma once

#include "base/context.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"
#include "protocol/e2e/device_cache.h"
#include "protocol/e2e/users_host.h"

namespace kestrel::e2e {

class DeviceNotifications {
 public:
  DeviceNotifications(UsersHost& host, DeviceCache& cache) : host_(host), cache_(cache) {}

  void handleDeviceNotification(const Context& ctx, const binary::Node& node);
  void handleOwnDevicesNotification(const Context& ctx, const binary::Node& devices, const types::JID& sender);

 private:
  // Applies one add/remove child to the list cached under key and checks the
  // result against the expected hash.
  void applyChange(const types::JID& key, const std::string& tag, const types::JID& device,
                   const std::string& expected_hash);

  UsersHost& host_;
  DeviceCache& cache_;
};

}  // namespace kestrel::e2e
