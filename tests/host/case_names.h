// Parameterised cases print as their name in test listings and failure reports, not as a dump of their bytes. Every
// case record of these tests has a `name`; the printer lives in the including file's unnamed namespace, where the
// records are, so that the test framework finds it.
#pragma once

#include <ostream>
#include <string_view>

namespace kestrel::testing {
namespace {

template <class Case>
requires requires(const Case& c) { std::string_view(c.name); }
void PrintTo(const Case& c, std::ostream* os) { *os << std::string_view(c.name); }

}  // namespace
}  // namespace kestrel::testing
