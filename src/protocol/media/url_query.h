// Query strings in the form the media servers read: keys in order, values
// escaped as form values.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kestrel::media {

std::string QueryEscape(std::string_view value);
// "a=1&b=2", keys sorted.
std::string EncodeQuery(const std::map<std::string, std::string>& values);

}  // namespace kestrel::media
