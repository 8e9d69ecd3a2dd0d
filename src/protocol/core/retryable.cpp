#include "protocol/core/retryable.h"

#include <array>
#include <string_view>

#include "protocol/core/socket/socket_errors.h"

namespace kestrel::core {
namespace {

// The texts the system gives the network errors worth retrying (the
// transport hands them over as text).
constexpr std::array<std::string_view, 12> kNetworkErrorTexts = {
    "Broken pipe",
    "Network is down",
    "Network is unreachable",
    "Network dropped connection on reset",
    "Software caused connection abort",
    "Connection reset by peer",
    "No buffer space available",
    "Connection timed out",
    "Connection refused",
    "Host is down",
    "No route to host",
    "end of stream",
};

bool IsNetworkError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == "net") return true;
  }
  std::string text = err.Message();
  for (auto t : kNetworkErrorTexts) {
    if (text.find(t) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool IsRetryableConnectError(const Error& err) {
  if (const auto* status = As<socket::ErrWithStatusCode>(err)) {
    int code = status->StatusCode();
    return code == 408 || (code >= 500 && code <= 504);
  }
  if (IsNetworkError(err)) return true;
  return Is(err, socket::kErrDialFailed) || Is(err, socket::kErrHandshakeTimedOut) ||
         Is(err, socket::kErrSocketClosed);
}

}  // namespace kestrel::core
