// The steps of a login that need only the device store: open the database, bring its schema up to date, and choose
// the device from the credentials text ("JID|hex registration id").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "protocol/core/types/jid.h"
#include "store/container.h"
#include "store/device.h"

namespace kestrel::session {

struct LoginStoreRequest {
  std::string address_setting;  // the "database-address" setting
  std::string user_dir;
  std::string username;
  std::string credentials;
  LoggerPtr database_log;  // topic "Database"
  // Runs after the upgrade, before the device is chosen.
  std::function<void()> before_device_choice;
  // True when another connection already uses this phone number.
  std::function<bool(const types::JID&)> number_in_use;
};

struct LoginStore {
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
};

// On failure the error's text is that of the fatal error for the host, and the database is closed again.
Result<LoginStore> open_login_store(const LoginStoreRequest& request);

// The credentials text of a device: "JID|registration id in lower-case hex".
std::string credentials_text(const types::JID& device, uint32_t registration_id);

}  // namespace kestrel::session
