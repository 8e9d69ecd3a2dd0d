// The JSON form of schema records kept in the message cache: keys are the schema's
// field names, absent fields are left out, bytes are standard base64, enumerations
// are numbers and 64-bit integers stay JSON numbers.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/error.h"

namespace kestrel::proto {

// Compact (no spaces). Unknown fields are not written. Text that is not valid
// UTF-8 is written with U+FFFD in place of each bad byte, so the output is always
// valid JSON.
std::string MessageToJson(const google::protobuf::Message& message);

// Replaces *out with the record read from json. Accepts 64-bit integers as numbers
// or strings and enumerations as numbers or names; keys that the schema does not
// know are skipped. On failure *out is cleared.
Status MessageFromJson(std::string_view json, google::protobuf::Message* out);

}  // namespace kestrel::proto
