#include "protocol/core/types/events/event.h"

namespace kestrel::events {

std::string_view TypeName(const Event& e) {
  return std::visit([](const auto& v) -> std::string_view { return std::decay_t<decltype(v)>::kTypeName; }, e);
}

std::optional<std::string> PermanentDisconnectDescription(const Event& e) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        if constexpr (requires { v.PermanentDisconnectDescription(); }) {
          return v.PermanentDisconnectDescription();
        } else {
          return std::nullopt;
        }
      },
      e);
}

void FormatTo(std::string& out, const Event& e, const FormatSpec& spec) {
  std::visit([&](const auto& v) { fmtdetail::FormatValue(out, v, spec); }, e);
}

}  // namespace kestrel::events
