/*
 * Tests a URL against the account's pattern with RE2. Every doubtful case, be it a missing
 * setting, an empty pattern or one that does not compile, ends in false.
 */
#include "session/url_trust.h"

#include <re2/re2.h>

#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "session/handler.h"
#include "session/lark_options.h"

namespace kestrel::session {

Result<bool> url_matches_pattern(std::string_view pattern, std::string_view url) {
  if (pattern.empty()) return false;
  RE2::Options options;
  // The error is returned to the caller, who logs it.
  options.set_log_errors(false);
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) return Fail(Error::New(re.error()));
  // The match is unanchored: a pattern meant for the whole URL must bring its own ^ and $.
  return RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), re);
}

bool check_url_trust(Handler& h, std::string_view url) {
  std::unique_ptr<char, decltype(&std::free)> setting(
      purple_get_string(h.account, LARK_TRUSTED_URL_REGEX_OPTION, LARK_TRUSTED_URL_REGEX_DEFAULT), &std::free);
  const std::string pattern = setting ? setting.get() : "";
  auto trusted = url_matches_pattern(pattern, url);
  if (!trusted) {
    h.log->Errorf("Checking URL trust failed due to %v.", trusted.error());
    return false;
  }
  return *trusted;
}

}  // namespace kestrel::session
