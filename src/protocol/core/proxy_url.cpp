#include "protocol/core/proxy_url.h"

#include <cctype>
#include <charconv>

namespace kestrel::core {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return Fail(Error::New("invalid percent-escape"));
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return Fail(Error::New("invalid percent-escape"));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 1080;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ProxyURL::CurlURL() const {
  std::string out = Scheme + "://";
  if (!User.empty() || !Password.empty()) {
    out += PercentEncode(User);
    if (!Password.empty()) out += ":" + PercentEncode(Password);
    out += "@";
  }
  out += Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  out += ":" + std::to_string(Port);
  return out;
}

std::string ProxyURL::Redacted() const {
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return Scheme + "://" + host + ":" + std::to_string(Port);
}

void FormatTo(std::string& out, const ProxyURL& p, const FormatSpec& spec) {
  if (spec.verb == 'v' && (spec.plus || spec.sharp)) {
    FieldWriter(out, spec, ProxyURL::kTypeName)
        .Field("Scheme", p.Scheme)
        .Field("Host", p.Host)
        .Field("Port", p.Port)
        .Field("User", Redacted{})
        .Field("Password", Redacted{})
        .Done();
    return;
  }
  out += p.Redacted();
}

Result<ProxyURL> ParseProxyURL(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("invalid proxy address: %s", std::string(why))); };
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("missing scheme");
  ProxyURL url;
  for (char c : text.substr(0, sep)) url.Scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = text.substr(sep + 3);
  size_t path = rest.find_first_of("/?#");
  if (path != std::string_view::npos) {
    std::string_view tail = rest.substr(path);
    if (tail != "/") return bad("unexpected path");
    rest = rest.substr(0, path);
  }
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    if (!user) return bad("bad escape in user name");
    url.User = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = PercentDecode(userinfo.substr(colon + 1));
      if (!pass) return bad("bad escape in password");
      url.Password = std::move(*pass);
    }
  }
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("unterminated IPv6 address");
    url.Host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after host");
      port_text = after.substr(1);
      if (port_text.empty()) return bad("empty port");
    }
  } else {
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return bad("empty port");
      rest = rest.substr(0, colon);
    }
    url.Host = std::string(rest);
  }
  if (url.Host.empty()) return bad("missing host");
  for (char c : url.Host) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '@' || c == '/' || c == '[' || c == ']') {
      return bad("invalid host");
    }
  }
  if (port_text.empty()) {
    url.Port = DefaultPort(url.Scheme);
  } else {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return bad("invalid port");
    }
    url.Port = static_cast<uint16_t>(value);
  }
  return url;
}

}  // namespace kestrel::core
