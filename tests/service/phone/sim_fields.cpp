/*
 * Lists a protobuf message's set fields as number paths by reflection, and joins such lists for
 * messages.
 */
#include "tests/service/phone/sim_fields.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

namespace kestrel::sim {

// Depth first: each record comes before its own fields, as ListFields returns set fields by
// number.
void FieldPaths(const google::protobuf::Message& m, const std::string& prefix, std::vector<std::string>& out) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  for (const auto* f : fields) {
    const std::string path = prefix + std::to_string(f->number());
    out.push_back(path);
    // A repeated record is listed once, by its number, without its elements' fields.
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) continue;
    FieldPaths(m.GetReflection()->GetMessage(m, f), path + ".", out);
  }
  // Unknown fields follow the known ones of their record.
  const auto& unknown = m.GetReflection()->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i)
    out.push_back(prefix + std::to_string(unknown.field(i).number()) + "?");
}

std::string Joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

}  // namespace kestrel::sim
