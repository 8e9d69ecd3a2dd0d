// Received values that go into texts the host shows as markup.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::session {

// The text with markup characters ("<", ">", "&", quotes) replaced by entities, so that it shows as written.
std::string markup_escape(std::string_view text);

}  // namespace kestrel::session
