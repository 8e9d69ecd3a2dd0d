#include "protocol/core/errors.h"

#include "base/format.h"

namespace kestrel::core {

const Error kErrClientIsNil = Error::New("client is nil");
const Error kErrNotConnected = Error::New("websocket not connected");
const Error kErrAlreadyConnected = Error::New("websocket is already connected");
const Error kErrConnectCancelled = Error::New("connection attempt cancelled by disconnect");
const Error kErrIQTimedOut = Error::New("info query timed out");
const Error kErrNotLoggedIn = Error::New("the store doesn't contain a device JID");
const Error kErrNoPrivacyToken = Error::New("no privacy token stored");
const Error kErrArgoBroken = Error::New("argo decoding is currently broken");

std::string IQError::Message() const {
  if (Code != 0) return Sprintf("info query returned status %d: %s", Code, Text);
  if (ErrorNode) return Sprintf("info query returned unknown error: %s", ErrorNode->String());
  if (RawNode) return Sprintf("info query returned unexpected response: %s", RawNode->String());
  return "unknown info query error";
}

bool IQError::Is(const Error& target) const {
  const auto* other = dynamic_cast<const IQError*>(target.Get());
  if (other == nullptr) return false;
  if (Code != 0 && other->Code != 0) return Code == other->Code && Text == other->Text;
  if (ErrorNode && other->ErrorNode) return ErrorNode->String() == other->ErrorNode->String();
  return false;
}

std::string DisconnectedError::Message() const {
  return Sprintf("websocket disconnected before %s returned response", Action);
}

bool DisconnectedError::Is(const Error& target) const {
  const auto* other = dynamic_cast<const DisconnectedError*>(target.Get());
  return other != nullptr && other->Action == Action;
}

std::string ElementMissingError::Message() const { return Sprintf("missing <%s> element in %s", Tag, In); }

Error NewIQError(IQError value) { return Error::Make<IQError>(std::move(value)); }
Error NewDisconnectedError(std::string action, binary::Node node) {
  return Error::Make<DisconnectedError>(std::move(action), std::move(node));
}
Error NewElementMissingError(std::string tag, std::string in) {
  return Error::Make<ElementMissingError>(std::move(tag), std::move(in));
}
Error WrapIQError(Error human, Error iq) { return Error::Make<WrappedIQError>(std::move(human), std::move(iq)); }

const Error kErrIQNotAuthorized = NewIQError(IQError(401, "not-authorized"));
const Error kErrIQForbidden = NewIQError(IQError(403, "forbidden"));
const Error kErrIQNotFound = NewIQError(IQError(404, "item-not-found"));

Error ParseIQError(const binary::Node& answer) {
  IQError err;
  err.RawNode = answer;
  if (const binary::Node* child = answer.FindChildByTag({"error"})) {
    err.ErrorNode = *child;
    auto ag = child->AttrGetter();
    err.Code = static_cast<int>(ag.OptionalInt("code"));
    err.Text = ag.OptionalString("text");
  }
  return NewIQError(std::move(err));
}

}  // namespace kestrel::core
