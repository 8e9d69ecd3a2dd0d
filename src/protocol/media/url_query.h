// Query strings in the form the media servers read: keys in order, values
// percent-encoded.
#pragma once

#include <map>
#include <string>

namespace kestrel::media {

// "a=1&b=2", keys sorted.
std::string EncodeQuery(const std::map<std::string, std::string>& values);

}  // namespace kestrel::media
