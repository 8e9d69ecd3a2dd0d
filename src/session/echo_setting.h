// "echo-sent-messages": who shows a sent message in its conversation, and when.
#pragma once

#include <string>

namespace kestrel::session {

class Handler;

// The setting with the session's fallback "on-success".
std::string echo_setting(Handler& h);

}  // namespace kestrel::session
