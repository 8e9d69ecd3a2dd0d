#include "protocol/core/types/graphql_error.h"

#include "base/format.h"
#include "protocol/core/types/json_util.h"

namespace kestrel::types {

std::string GraphQLError::String() const { return Sprintf("%d %s (%s)", ErrorCode, Message, Severity); }

void FormatTo(std::string& out, const GraphQLError& e, const FormatSpec& spec) {
  if (spec.sharp && spec.verb == 'v') {
    FieldWriter(out, spec, GraphQLError::kTypeName)
        .Field("ErrorCode", e.ErrorCode)
        .Field("IsRetryable", e.IsRetryable)
        .Field("Severity", e.Severity)
        .Field("Message", e.Message)
        .Field("Path", e.Path)
        .Done();
    return;
  }
  fmtdetail::FormatString(out, e.String(), spec);
}

std::string GraphQLErrors::Message() const {
  if (errs_.empty()) return {};
  if (errs_.size() == 1) return errs_[0].String();
  return Sprintf("%s (and %d other errors)", errs_[0].String(), errs_.size() - 1);
}

std::vector<Error> GraphQLErrors::Members() const {
  std::vector<Error> out;
  out.reserve(errs_.size());
  for (const auto& e : errs_) out.push_back(Error::Make<GraphQLErrorValue>(e));
  return out;
}

Result<std::vector<GraphQLError>> ParseGraphQLErrors(std::string_view text) {
  using jsonutil::json;
  try {
    auto j = jsonutil::Parse(text);
    if (!j) return Fail(j.error());
    if (!j->is_array()) return Fail(Error::New("GraphQL errors must be a JSON array"));
    std::vector<GraphQLError> out;
    for (const auto& item : *j) {
      GraphQLError e;
      e.Message = jsonutil::Str(item, "message");
      if (item.is_object()) {
        if (auto p = item.find("path"); p != item.end() && p->is_array()) {
          for (const auto& part : *p) e.Path.push_back(part.is_string() ? part.get<std::string>() : part.dump());
        }
        if (auto x = item.find("extensions"); x != item.end() && x->is_object()) {
          auto code = jsonutil::IntOrString(*x, "error_code");
          if (!code) return Fail(code.error());
          e.ErrorCode = *code;
          if (auto r = x->find("is_retryable"); r != x->end() && r->is_boolean()) e.IsRetryable = r->get<bool>();
          e.Severity = jsonutil::Str(*x, "severity");
        }
      }
      out.push_back(std::move(e));
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(Errorf("failed to parse GraphQL errors: %s", e.what()));
  }
}

}  // namespace kestrel::types
