// The content type of a file from its first bytes, after the WHATWG rules for a resource of unknown type (with
// scriptable types sniffed). Text results carry "; charset=utf-8" (or the UTF-16 order their mark names); binary
// results carry no parameter.
#pragma once

#include <string>

#include "base/bytes.h"

namespace kestrel::session {

// How many leading bytes the sniffer looks at.
inline constexpr size_t kSniffLength = 512;

std::string sniff_mime_type(ByteView head);

}  // namespace kestrel::session
