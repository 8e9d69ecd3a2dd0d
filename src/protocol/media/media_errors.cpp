/*
 * Defines the shared error values that media code returns or wraps, and the rule by which two
 * failed-download errors count as equal. DoRequest, for one, wraps kErrMediaTooLarge with the
 * sizes involved.
 */
#include "protocol/media/media_errors.h"

#include "base/format.h"

namespace kestrel::media {

const Error kErrUnknownMediaType = Error::New("unknown media type");
const Error kErrNothingToDownload = Error::New("no url present");
const Error kErrFileTooShort = Error::New("file too short");
const Error kErrInvalidMediaHMAC = Error::New("invalid media hmac");
const Error kErrInvalidMediaEncSHA256 = Error::New("hash of media ciphertext doesn't match");
const Error kErrInvalidMediaSHA256 = Error::New("hash of media plaintext doesn't match");
const Error kErrInvalidMediaUnencSHA256 = Error::New("hash of unencrypted media doesn't match");
const Error kErrMediaTooLarge = Error::New("media body is larger than allowed");

std::string DownloadHTTPError::Message() const { return Sprintf("download failed with status code %d", StatusCode); }

// RetryAfter plays no part: a 404 that asks for a 30-second wait still matches
// kErrMediaDownloadFailedWith404. A target of another type makes the cast null and doesn't match.
bool DownloadHTTPError::Is(const Error& target) const {
  const auto* other = dynamic_cast<const DownloadHTTPError*>(target.Get());
  return other != nullptr && other->StatusCode == StatusCode;
}

const Error kErrMediaDownloadFailedWith403 = Error::Make<DownloadHTTPError>(403);
const Error kErrMediaDownloadFailedWith404 = Error::Make<DownloadHTTPError>(404);
const Error kErrMediaDownloadFailedWith410 = Error::Make<DownloadHTTPError>(410);

}  // namespace kestrel::media
