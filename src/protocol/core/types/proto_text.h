// Log form of schema records: one line, with every bytes field masked, since
// records carry media keys, message secrets and tokens in bytes fields.
#pragma once

#include <memory>
#include <string>

#include "base/format.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kestrel::types {

struct ProtoText {
  const google::protobuf::Message* message = nullptr;

  ProtoText() = default;
  explicit ProtoText(const google::protobuf::Message* m) : message(m) {}
  explicit ProtoText(const google::protobuf::Message& m) : message(&m) {}
  template <class T>
  explicit ProtoText(const std::shared_ptr<T>& p) : message(p.get()) {}
};

// "<nil>" when absent, else the record's type name and fields in braces.
void FormatTo(std::string& out, const ProtoText& p, const FormatSpec& spec);
std::string ProtoString(const google::protobuf::Message& m);

}  // namespace kestrel::types
