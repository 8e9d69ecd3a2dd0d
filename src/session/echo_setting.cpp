#include "session/echo_setting.h"

#include <cstdlib>
#include <memory>

#include "session/handler.h"
#include "session/lark_options.h"

namespace kestrel::session {
namespace {

thread_local std::optional<std::string> g_override;

}  // namespace

std::string echo_setting(Handler& h) {
  if (g_override) return *g_override;
  std::unique_ptr<char, decltype(&std::free)> value(
      purple_get_string(h.account, LARK_ECHO_OPTION, LARK_ECHO_CHOICE_ON_SUCCESS), &std::free);
  return value ? std::string(value.get()) : std::string(LARK_ECHO_CHOICE_ON_SUCCESS);
}

EchoOverride::EchoOverride(std::string setting) : previous_(std::move(g_override)) { g_override = std::move(setting); }

EchoOverride::~EchoOverride() { g_override = std::move(previous_); }

}  // namespace kestrel::session
