// Errors of media transfer: fixed values compared with Is(), and the failed
// download's HTTP status found with As<DownloadHTTPError>().
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"

namespace kestrel::media {

extern const Error kErrUnknownMediaType;         // "unknown media type"
extern const Error kErrNothingToDownload;        // "no url present"
extern const Error kErrFileTooShort;             // "file too short"
extern const Error kErrInvalidMediaHMAC;         // "invalid media hmac"
extern const Error kErrInvalidMediaEncSHA256;    // "hash of media ciphertext doesn't match"
extern const Error kErrInvalidMediaSHA256;       // "hash of media plaintext doesn't match"
extern const Error kErrInvalidMediaUnencSHA256;  // "hash of unencrypted media doesn't match"
extern const Error kErrMediaTooLarge;            // "media body is larger than allowed"

// A download answered with a status other than 200. Two of them match when
// their status codes are equal.
class DownloadHTTPError final : public ErrorBase {
 public:
  static constexpr std::string_view kTypeName = "media.DownloadHTTPError";
  explicit DownloadHTTPError(int status, std::optional<std::chrono::seconds> retry_after = std::nullopt)
      : StatusCode(status), RetryAfter(retry_after) {}
  int StatusCode;
  // The response's Retry-After, when it had a usable one.
  std::optional<std::chrono::seconds> RetryAfter;

  std::string Message() const override;
  bool Is(const Error& target) const override;
};

extern const Error kErrMediaDownloadFailedWith403;
extern const Error kErrMediaDownloadFailedWith404;
extern const Error kErrMediaDownloadFailedWith410;

// A transport failure (refused, reset, timed out, cut short): worth a retry.
class NetworkError final : public ErrorBase {
 public:
  explicit NetworkError(std::string text) : Text(std::move(text)) {}
  std::string Text;
  std::string Message() const override { return Text; }
};

// A failure after the answer's headers, while its body was read (or refused
// for its size); the text and cause are the failure's own.
class BodyTransferError final : public ErrorBase {
 public:
  explicit BodyTransferError(Error cause) : Cause(std::move(cause)) {}
  Error Cause;
  std::string Message() const override { return Cause.Message(); }
  const Error* Unwrap() const override { return &Cause; }
};

}  // namespace kestrel::media
