// A shared contact card as text: its name and phone numbers.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::session {

// "[CONTACT] " and the display name, else the vCard's first FN, else "unnamed contact"; then each non-empty TEL on
// a line of its own, in vCard order. Grouped keys such as item1.TEL count as TEL.
std::string format_contact(std::string_view display_name, std::string_view vcard);

}  // namespace kestrel::session
