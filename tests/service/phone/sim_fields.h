// The set fields of a record as dotted field-number paths, which is how the service checks what a client sent.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <vector>

namespace kestrel::sim {

// Nested records included, in field order ("6 6.1 6.17 6.17.1"); an unknown field ends in "?".
void FieldPaths(const google::protobuf::Message& m, const std::string& prefix, std::vector<std::string>& out);

std::string Joined(const std::vector<std::string>& items, const char* separator);

}  // namespace kestrel::sim
