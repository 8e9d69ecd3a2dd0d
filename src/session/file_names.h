// File-name parts for received attachments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrel::session {

// The extension, with its dot, for a MIME type: fixed ones for JPEG, PNG and MP4, else the lexically first that
// the system's MIME table knows for the type (parameters and case ignored), else ".data" (also without a type).
std::string extension_from_mimetype(const std::optional<std::string>& mimetype);

// The name with the characters that file systems or templates may not take (/ < > : | ? * \ " and NUL) replaced
// by "_"; "." and ".." become "_".
std::string sanitize_file_name(std::string_view name);

}  // namespace kestrel::session
