// Error values: a message, an optional wrapped cause and an optional kind.
// Fixed errors are named constants compared by identity; Is() walks the cause
// chain; errors that carry data derive from ErrorBase and are found with As<T>.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace kestrel {

class Error;

// The payload of an error. Types that carry data (a status code, a missing
// element) derive from it and are found with As<T>().
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The whole text, including the text of a wrapped cause.
  virtual std::string Message() const = 0;
  virtual const Error* Unwrap() const { return nullptr; }
  // Lets a data-carrying error match a target other than itself (for example
  // an error type that matches every error of the same code).
  virtual bool Is(const Error& target) const { return false; }
  virtual std::string_view Kind() const { return {}; }
};

class Error {
 public:
  // An error with a fixed text, equal only to itself.
  static Error New(std::string message, std::string kind = {});
  // A new text that wraps a cause (Is and As see through it).
  static Error Wrap(std::string message, Error cause);
  // A data-carrying error of type T.
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  std::string Message() const { return impl_->Message(); }
  const Error* Cause() const { return impl_->Unwrap(); }
  std::string_view Kind() const { return impl_->Kind(); }
  const ErrorBase* Get() const { return impl_.get(); }

  // Identity: two copies of one error are equal, two errors with equal texts are not.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// True if err, or any error in its cause chain, is target (or says it matches).
bool Is(const Error& err, const Error& target);

// The first error of type T in the cause chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto* t = dynamic_cast<const T*>(e->Get())) return t;
  }
  return nullptr;
}

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline Status Ok() { return {}; }

// Errors of the runtime itself.
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error kErrChannelClosed;     // "channel closed"

}  // namespace kestrel
