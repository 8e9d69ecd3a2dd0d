// Errors returned by the server's GraphQL (mex) queries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace kestrel::types {

struct GraphQLError {
  int64_t ErrorCode = 0;  // "extensions"."error_code"
  bool IsRetryable = false;
  std::string Severity;
  std::string Message;
  std::vector<std::string> Path;

  // "%d %s (%s)": code, message, severity.
  std::string String() const;
  friend bool operator==(const GraphQLError&, const GraphQLError&) = default;
  static constexpr std::string_view kTypeName = "types.GraphQLError";
};

// %v and %+v print String() as an error does; %#v lists the fields.
void FormatTo(std::string& out, const GraphQLError& e, const FormatSpec& spec);

// An error carrying one GraphQL error.
class GraphQLErrorValue : public ErrorBase {
 public:
  explicit GraphQLErrorValue(GraphQLError e) : e_(std::move(e)) {}
  std::string Message() const override { return e_.String(); }
  const GraphQLError& value() const { return e_; }

 private:
  GraphQLError e_;
};

// An error carrying a list: "" when empty, the only member's text for one,
// else "%v (and %d other errors)". Members() gives them as separate errors.
class GraphQLErrors : public ErrorBase {
 public:
  explicit GraphQLErrors(std::vector<GraphQLError> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  const std::vector<GraphQLError>& errors() const { return errs_; }
  std::vector<Error> Members() const;

 private:
  std::vector<GraphQLError> errs_;
};

// Parses a JSON array of GraphQL error objects.
Result<std::vector<GraphQLError>> ParseGraphQLErrors(std::string_view json);

}  // namespace kestrel::types
