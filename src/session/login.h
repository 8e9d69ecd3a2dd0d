// Login, close and logout of one host account.
#pragma once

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
void logout(Handler& handler);

}  // namespace kestrel::session
