// %v / %+v / %#v for plain records: a record lists its fields once in
// `void EachField(FieldWriter&) const` and names itself with kTypeName.
#pragma once

#include <string>

#include "base/format.h"

namespace kestrel::types {

template <class T>
concept FieldRecord = requires(const T& v, FieldWriter& w) {
  v.EachField(w);
  T::kTypeName;
};

template <FieldRecord T>
void FormatTo(std::string& out, const T& v, const FormatSpec& spec) {
  FieldWriter w(out, spec, T::kTypeName);
  v.EachField(w);
  w.Done();
}

}  // namespace kestrel::types

namespace kestrel::events {
using types::FormatTo;
}  // namespace kestrel::events
