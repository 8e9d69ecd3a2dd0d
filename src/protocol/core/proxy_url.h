// Proxy addresses: parsed from the user's text, with the credentials kept
// apart so that they are percent-encoded into the URL curl gets and never
// printed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace kestrel::core {

struct ProxyURL {
  std::string Scheme;  // "http", "https", "socks5" or "socks5h"
  std::string Host;
  uint16_t Port = 0;
  std::string User;
  std::string Password;

  // The URL for curl, credentials percent-encoded.
  std::string CurlURL() const;
  // scheme://host:port, for log lines and errors.
  std::string Redacted() const;
  static constexpr std::string_view kTypeName = "core.ProxyURL";
};

// Credentials print as "[redacted]".
void FormatTo(std::string& out, const ProxyURL& p, const FormatSpec& spec);

// Parses "scheme://[user[:password]@]host[:port]" (percent-escapes in the
// credentials are decoded). A missing port takes the scheme's default.
Result<ProxyURL> ParseProxyURL(std::string_view text);

// Every byte outside the unreserved set as %XX.
std::string PercentEncode(std::string_view text);

}  // namespace kestrel::core
