// Errors of the frame and noise sockets. Fixed errors are compared with Is();
// ErrWithStatusCode carries the HTTP status of a refused WebSocket upgrade.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrel::socket {

extern const Error kErrFrameTooLarge;      // "frame too large"
extern const Error kErrSocketClosed;       // "frame socket is closed"
extern const Error kErrSocketAlreadyOpen;  // "frame socket is already open"
extern const Error kErrDialFailed;         // "failed to dial whatsapp web websocket"
extern const Error kErrHandshakeTimedOut;  // "timed out waiting for handshake response"
// The server ended the connection in the ordinary way (close frame or end of
// stream): not an error worth more than a debug line.
extern const Error kErrClosedByServer;  // "connection closed by the server"

// A dial failure whose upgrade answer had an HTTP status. Its text is the
// underlying error's text.
class ErrWithStatusCode final : public ErrorBase {
 public:
  static constexpr std::string_view kTypeName = "socket.ErrWithStatusCode";
  ErrWithStatusCode(Error underlying, int status_code)
      : underlying_(std::move(underlying)), status_code_(status_code) {}
  std::string Message() const override { return underlying_.Message(); }
  const Error* Unwrap() const override { return &underlying_; }
  int StatusCode() const { return status_code_; }

 private:
  Error underlying_;
  int status_code_;
};

// An error whose text is a fixed error's text followed by `suffix`, and which
// still matches that fixed error (and the cause, when there is one).
Error Extend(const Error& fixed, std::string suffix);
Error Extend(const Error& fixed, std::string suffix, Error cause);

}  // namespace kestrel::socket
