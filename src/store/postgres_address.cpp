/*
 * Splits a PostgreSQL address into what may be shown and what must be hidden. Redact picks the URI
 * or the key=value parser, and each builds the shown text and collects the passwords in the same
 * pass. ParsePostgresAddress keeps the passwords and drops the text, RedactPostgresAddress does
 * the reverse, and ScrubSecrets later applies the collected list to other texts. The connection
 * string itself still contains the password.
 */
#include "store/postgres_address.h"

#include <cctype>
#include <optional>

namespace kestrel::store {

namespace {

constexpr std::string_view kPasswordKey = "password";

bool IsURI(std::string_view a) {
  return a.starts_with("//") || a.starts_with("postgres://") || a.starts_with("postgresql://");
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient: a broken escape stays as written (libpq reports it when connecting).
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Two characters must follow the percent sign: "%40" becomes 4 * 16 + 0 = 64, which is "@",
    // while the "%4" at the end of "ab%4" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Stores the spelling as written and, if it differs, the decoded one: "p%40ss" adds both "p%40ss"
// and "p@ss". An empty password adds nothing.
void AddSecret(std::vector<std::string>& secrets, std::string_view raw) {
  if (raw.empty()) return;
  secrets.emplace_back(raw);
  std::string decoded = PercentDecode(raw);
  if (decoded != raw) secrets.push_back(std::move(decoded));
}

// The URI without the password of its user part and without "password"
// query parameters; the passwords found go to secrets.
std::string RedactURI(std::string_view uri, std::vector<std::string>& secrets) {
  const size_t start = uri.find("//") + 2;
  size_t end = uri.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = uri.size();
  std::string out(uri.substr(0, start));
  std::string_view authority = uri.substr(start, end - start);
  // The last "@" ends the user part, so a password with a bare "@" in it is cut out whole:
  // "u:a@b@host" gives the secret "a@b" and leaves "u@host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      AddSecret(secrets, userinfo.substr(colon + 1));
      userinfo = userinfo.substr(0, colon);
    }
    out += userinfo;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  std::string_view rest = uri.substr(end);
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) return out + std::string(rest);
  out += rest.substr(0, q);
  std::string_view query = rest.substr(q + 1);
  std::string fragment;
  if (auto hash = query.find('#'); hash != std::string_view::npos) {
    fragment = std::string(query.substr(hash));
    query = query.substr(0, hash);
  }
  std::string kept;
  while (true) {
    const size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    const size_t eq = param.find('=');
    // The name is decoded before it is compared, so "pass%77ord=x" is dropped too. Without a "="
    // the substr takes the whole parameter, and a bare "password" is left out with no secret to
    // record.
    if (PercentDecode(param.substr(0, eq)) == kPasswordKey) {
      if (eq != std::string_view::npos) AddSecret(secrets, param.substr(eq + 1));
    } else if (!param.empty()) {
      if (!kept.empty()) kept += '&';
      kept += param;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  // The "?" is written again only if a parameter is left: "?password=x" disappears entirely, and
  // "?password=x&a=1" becomes "?a=1".
  if (!kept.empty()) out += "?" + kept;
  return out + fragment;
}

// The two views point into the parsed string, so a Pair must not outlive it.
struct Pair {
  std::string_view text;  // the whole pair as written
  std::string keyword;
  std::string value;     // unquoted and unescaped
  std::string_view raw;  // the value as written
};

// The cast is needed because isspace is undefined for negative values, which bytes above 0x7F have
// where char is signed.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// libpq's key=value syntax: values either single-quoted or up to the next
// blank, with backslash escapes in both.
std::optional<std::vector<Pair>> ParsePairs(std::string_view s) {
  std::vector<Pair> pairs;
  size_t i = 0;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) i++;
    if (i == s.size()) return pairs;
    const size_t begin = i;
    Pair p;
    while (i < s.size() && s[i] != '=' && !IsSpace(s[i])) p.keyword += s[i++];
    while (i < s.size() && IsSpace(s[i])) i++;
    // A word without "=" makes the whole string invalid, whereas a blank string is valid and gives
    // no pairs.
    if (p.keyword.empty() || i == s.size() || s[i] != '=') return std::nullopt;
    i++;
    while (i < s.size() && IsSpace(s[i])) i++;
    const size_t value_begin = i;
    if (i < s.size() && s[i] == '\'') {
      i++;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          p.value += s[i + 1];
          i += 2;
        } else if (s[i] == '\'') {
          i++;
          closed = true;
          break;
        } else {
          p.value += s[i++];
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < s.size() && !IsSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) i++;
        p.value += s[i++];
      }
    }
    p.text = s.substr(begin, i - begin);
    p.raw = s.substr(value_begin, i - value_begin);
    pairs.push_back(std::move(p));
  }
}

std::string RedactPairs(std::string_view s, std::vector<std::string>& secrets) {
  auto pairs = ParsePairs(s);
  if (!pairs) {
    // Not a valid string: libpq will refuse it; show nothing from where a password could start.
    auto pos = s.find(kPasswordKey);
    if (pos == std::string_view::npos) return std::string(s);
    AddSecret(secrets, s.substr(pos));
    return std::string(s.substr(0, pos)) + "...";
  }
  std::string out;
  for (const auto& p : *pairs) {
    if (p.keyword == kPasswordKey) {
      AddSecret(secrets, p.value);
      // For password='a b' the value is a b and the raw form includes the quotes; both are
      // recorded, as a message may quote either.
      if (p.raw != p.value) AddSecret(secrets, p.raw);
      continue;
    }
    // Kept pairs retain their own quoting but are joined by single blanks, so the spacing between
    // them can differ from the input.
    if (!out.empty()) out += ' ';
    out += p.text;
  }
  return out;
}

std::string Redact(std::string_view address, std::vector<std::string>& secrets) {
  return IsURI(address) ? RedactURI(address, secrets) : RedactPairs(address, secrets);
}

}  // namespace

PostgresAddress ParsePostgresAddress(std::string_view address) {
  // Redact is run only for the secrets it collects; its shown text is discarded.
  PostgresAddress out;
  (void)Redact(address, out.secrets);
  // A malformed string is handed on as it is: libpq names what is wrong with it.
  out.conninfo = address.starts_with("//") ? "postgresql:" + std::string(address) : std::string(address);
  return out;
}

std::string RedactPostgresAddress(std::string_view address) {
  std::vector<std::string> secrets;
  return Redact(address, secrets);
}

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty string is found at every position, so without this check the loop would keep
    // inserting and not end.
    if (secret.empty()) continue;
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), "xxxxx");
      // Steps over the five characters just written. Searching from the same place again would
      // loop forever on a secret such as "x", which the replacement itself contains.
      pos += 5;
    }
  }
  return text;
}

}  // namespace kestrel::store
