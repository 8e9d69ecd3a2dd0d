// The file URL of a local path, as attachments are linked to.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::session {

// Backslashes become "/"; characters outside a URL path are percent-encoded: "/a/b c" gives "file:///a/b%20c".
std::string url_from_local_path(std::string_view path);

}  // namespace kestrel::session
