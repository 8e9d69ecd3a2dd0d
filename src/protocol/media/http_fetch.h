// One HTTPS request through libcurl on the client's proxy setting, with the
// system trust store (plus one extra anchor when the transport names one).
// The body streams into a sink, bounded before it is accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

typedef void CURL;

namespace kestrel::media {

// How requests leave the client.
struct HTTPSettings {
  // Puts the proxy (or an explicit "none") on a handle for a URL.
  std::function<Status(CURL* curl, std::string_view url)> apply_proxy;
  std::string extra_ca_pem;  // empty: the system store alone
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  ByteView body;  // sent with its exact Content-Length when the method is POST
  // When set, the POST body is read from here instead, body_length bytes in all; an error aborts the transfer.
  std::function<Result<size_t>(uint8_t* buf, size_t n)> body_reader;
  uint64_t body_length = 0;
  // Bytes of the body sent so far; on the transfer's thread.
  std::function<void(uint64_t sent, uint64_t total)> on_upload;
};

struct HTTPResponse {
  int status = 0;
  std::string retry_after;    // the Retry-After header, when one came
  std::string last_modified;  // the Last-Modified header, when one came
};

// Takes the pieces of a 200 body in order; an error aborts the transfer.
using BodySink = std::function<Status(ByteView piece)>;

// Runs the request. The body of a 200 answer goes to sink; a body longer
// than max_body (declared or sent) fails with kErrMediaTooLarge. Transport
// failures are a NetworkError; cancellation gives the context's error. A
// failure once the answer's headers are in is also a BodyTransferError.
// Error texts carry the URL without its query (which may hold a token).
Result<HTTPResponse> DoRequest(const Context& ctx, const HTTPSettings& settings, const HTTPRequest& request,
                               const BodySink& sink, uint64_t max_body);

// Makes an HTTPS request on curl verify its peer against the process's shared
// trust store plus extra_ca_pem (may be null; must outlive the transfer).
void UseSharedTrust(CURL* curl, const std::string* extra_ca_pem);

// The URL up to its query.
std::string_view WithoutQuery(std::string_view url);

// Seconds to wait from a Retry-After value (delta seconds or an HTTP date
// relative to now); nothing when it is neither.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace kestrel::media
