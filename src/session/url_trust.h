// Whether a URL matches the account's pattern of trusted addresses ("trusted-url-regex"). Matching is linear in the
// URL's length; a pattern that cannot be compiled (back-references, look-around) trusts nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrel::session {

class Handler;

// Whether pattern matches anywhere in url; an error when the pattern does not compile. An empty pattern trusts nothing.
Result<bool> url_matches_pattern(std::string_view pattern, std::string_view url);

bool check_url_trust(Handler& h, std::string_view url);

}  // namespace kestrel::session
