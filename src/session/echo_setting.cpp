#include "session/echo_setting.h"

#include <cstdlib>
#include <memory>

#include "session/handler.h"
#include "session/lark_options.h"

namespace kestrel::session {

std::string echo_setting(Handler& h) {
  std::unique_ptr<char, decltype(&std::free)> value(
      purple_get_string(h.account, LARK_ECHO_OPTION, LARK_ECHO_CHOICE_ON_SUCCESS), &std::free);
  return value ? std::string(value.get()) : std::string(LARK_ECHO_CHOICE_ON_SUCCESS);
}

}  // namespace kestrel::session
