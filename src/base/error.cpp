#include "base/error.h"

namespace kestrel {
namespace {

class TextError final : public ErrorBase {
 public:
  TextError(std::string message, std::string kind) : message_(std::move(message)), kind_(std::move(kind)) {}
  std::string Message() const override { return message_; }
  std::string_view Kind() const override { return kind_; }

 private:
  std::string message_;
  std::string kind_;
};

class WrapError final : public ErrorBase {
 public:
  WrapError(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  const Error* Unwrap() const override { return &cause_; }
  std::string_view Kind() const override { return cause_.Kind(); }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string message, std::string kind) {
  return Error(std::make_shared<const TextError>(std::move(message), std::move(kind)));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const WrapError>(std::move(message), std::move(cause)));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (*e == target || e->Get()->Is(target)) return true;
  }
  return false;
}

const Error kErrCanceled = Error::New("context canceled");
const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");
const Error kErrChannelClosed = Error::New("channel closed");

}  // namespace kestrel
