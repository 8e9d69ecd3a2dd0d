// A shared location as a text line block with a link to a public map.
#pragma once

#include <string>

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::session {

// "[LOCATION]", the name, the address, the coordinates with six decimals, a map link, the URL and the comment;
// empty texts are left out and absent numbers count as 0.
std::string format_location(const WAWebProtobufsE2E::LocationMessage& location);

}  // namespace kestrel::session
