#include "protocol/core/socket/socket_errors.h"

#include <optional>

namespace kestrel::socket {
namespace {

class ExtendedError final : public ErrorBase {
 public:
  ExtendedError(Error fixed, std::string suffix, std::optional<Error> cause)
      : fixed_(std::move(fixed)), suffix_(std::move(suffix)), cause_(std::move(cause)) {}
  std::string Message() const override { return fixed_.Message() + suffix_; }
  const Error* Unwrap() const override { return cause_ ? &*cause_ : nullptr; }
  bool Is(const Error& target) const override { return target == fixed_; }

 private:
  Error fixed_;
  std::string suffix_;
  std::optional<Error> cause_;
};

}  // namespace

const Error kErrFrameTooLarge = Error::New("frame too large");
const Error kErrSocketClosed = Error::New("frame socket is closed");
const Error kErrSocketAlreadyOpen = Error::New("frame socket is already open");
const Error kErrDialFailed = Error::New("failed to dial whatsapp web websocket");
const Error kErrHandshakeTimedOut = Error::New("timed out waiting for handshake response");
const Error kErrClosedByServer = Error::New("connection closed by the server");

Error Extend(const Error& fixed, std::string suffix) {
  return Error::Make<ExtendedError>(fixed, std::move(suffix), std::nullopt);
}

Error Extend(const Error& fixed, std::string suffix, Error cause) {
  return Error::Make<ExtendedError>(fixed, std::move(suffix), std::move(cause));
}

}  // namespace kestrel::socket
