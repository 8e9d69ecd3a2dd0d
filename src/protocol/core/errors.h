// Errors of the protocol client: fixed values compared with Is(), and the
// data-carrying request errors found with As<T>().
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "protocol/core/binary/node.h"

namespace kestrel::core {

extern const Error kErrClientIsNil;         // "client is nil"
extern const Error kErrNotConnected;        // "websocket not connected"
extern const Error kErrAlreadyConnected;    // "websocket is already connected"
extern const Error kErrConnectCancelled;    // "connection attempt cancelled by disconnect"
extern const Error kErrIQTimedOut;          // "info query timed out"
extern const Error kErrNotLoggedIn;         // "the store doesn't contain a device JID"
extern const Error kErrNoPrivacyToken;       // "no privacy token stored"
extern const Error kErrArgoBroken;            // "argo decoding is currently broken"

// An error answer to a request, or an answer of the wrong shape.
class IQError final : public ErrorBase {
 public:
  static constexpr std::string_view kTypeName = "*core.IQError";

  int Code = 0;
  std::string Text;
  std::optional<binary::Node> ErrorNode;
  std::optional<binary::Node> RawNode;

  IQError() = default;
  IQError(int code, std::string text) : Code(code), Text(std::move(text)) {}

  std::string Message() const override;
  // Same non-zero code and text, or else error nodes that render alike.
  bool Is(const Error& target) const override;
};

// A request whose connection ended before the answer came.
class DisconnectedError final : public ErrorBase {
 public:
  static constexpr std::string_view kTypeName = "*core.DisconnectedError";
  std::string Action;
  binary::Node Node;

  DisconnectedError(std::string action, binary::Node node) : Action(std::move(action)), Node(std::move(node)) {}
  std::string Message() const override;
  bool Is(const Error& target) const override;
};

// An answer that lacks an element the caller needs.
class ElementMissingError final : public ErrorBase {
 public:
  static constexpr std::string_view kTypeName = "*core.ElementMissingError";
  std::string Tag;
  std::string In;

  ElementMissingError(std::string tag, std::string in) : Tag(std::move(tag)), In(std::move(in)) {}
  std::string Message() const override;
};

// A friendly error for an IQ error: matches what the human error matches and
// unwraps to the IQ error, so callers can test either.
class WrappedIQError final : public ErrorBase {
 public:
  WrappedIQError(Error human, Error iq) : HumanError(std::move(human)), IQErr(std::move(iq)) {}
  Error HumanError;
  Error IQErr;

  std::string Message() const override { return HumanError.Message(); }
  const Error* Unwrap() const override { return &IQErr; }
  bool Is(const Error& target) const override { return kestrel::Is(HumanError, target); }
};

// Pairing failures that keep their cause.
class PairProtoError final : public ErrorBase {
 public:
  PairProtoError(std::string message, Error cause) : Msg(std::move(message)), ProtoErr(std::move(cause)) {}
  std::string Msg;
  Error ProtoErr;
  std::string Message() const override { return Msg + ": " + ProtoErr.Message(); }
  const Error* Unwrap() const override { return &ProtoErr; }
};

class PairDatabaseError final : public ErrorBase {
 public:
  PairDatabaseError(std::string message, Error cause) : Msg(std::move(message)), DBErr(std::move(cause)) {}
  std::string Msg;
  Error DBErr;
  std::string Message() const override { return Msg + ": " + DBErr.Message(); }
  const Error* Unwrap() const override { return &DBErr; }
};

// Fixed IQ errors: code and text, no nodes.
extern const Error kErrIQNotAuthorized;  // 401 not-authorized
extern const Error kErrIQForbidden;      // 403 forbidden
extern const Error kErrIQNotFound;       // 404 item-not-found

Error NewIQError(IQError value);
Error NewDisconnectedError(std::string action, binary::Node node);
Error NewElementMissingError(std::string tag, std::string in);
Error WrapIQError(Error human, Error iq);

// The error of an "iq" answer of type "error": code and text from its child "error".
Error ParseIQError(const binary::Node& answer);

}  // namespace kestrel::core
