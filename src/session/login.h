// Login, close and logout of one host account.
#pragma once

#include <chrono>
#include <string>

#include "session/handler.h"

namespace kestrel::session {

struct LoginRequest {
  PurpleAccount* account = nullptr;
  std::string user_dir;
  std::string username;
  std::string credentials;
  std::string proxy_address;
};

// Failures reach the host as error records. Returns the registered handler, or null when the login stopped before.
HandlerPtr login(const LoginRequest& request);
void close_handler(PurpleAccount* account);
// The logout request and the deletion of the device, on the handler's worker.
inline constexpr std::chrono::seconds kLogoutTimeout{30};
void logout(Handler& handler, const Context& ctx);

}  // namespace kestrel::session
