// GraphQL-style meta-data queries ("mex") and the followed newsletters.
#include <nlohmann/json.hpp>

#include <map>

#include "base/format.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/client.h"
#include "protocol/core/socket/client_payload.h"
#include "protocol/core/types/graphql_error.h"
#include "protocol/core/types/newsletter.h"

namespace kestrel::core {
namespace {

using Platform = WAWebProtobufsWa6::ClientPayload::UserAgent;

// The table is built on the first call and shared afterwards; C++ makes that initialization
// thread-safe. std::less<> lets find take a string_view without building a string. Two keys share
// the value 8621797084555037, so the mapping cannot be reversed.
const std::map<std::string, std::string, std::less<>>& QueryIDMap() {
  static const std::map<std::string, std::string, std::less<>> map = {
      {"6068417879924485", "6104029483058502"},  {"6234210096708695", "27527996220149684"},
      {"6274038279359549", "5971669009605755"},  {"6388546374527196", "8621797084555037"},
      {"6392786840836363", "8782612271820087"},  {"6563316087068696", "9779843322044422"},
      {"7150902998257522", "7839742399440946"},  {"7263823273662354", "27256776790637714"},
      {"9800646650009898", "25403502652570342"}, {"9926858900719341", "8621797084555037"},
  };
  return map;
}

}  // namespace

// Web info counts as web only when the platform is not MACOS. A payload without web info, or a
// MACOS one with it, therefore converts a 16-character ID, while other web payloads keep theirs.
// The length test matches the table, whose keys all have 16 digits.
bool Client::isQueryIDConversionNeeded(std::string_view query_id) const {
  auto payload = GetClientPayload ? GetClientPayload() : socket::BaseClientPayload();
  bool web = payload.has_webinfo() && payload.useragent().platform() != Platform::MACOS;
  return !web && query_id.size() == 16;
}

// Returns the "data" member as JSON text: {"data":{"a":1}} gives {"a":1}, and an object without
// "data" gives the text null, which callers have to expect.
Result<std::string> Client::sendMexIQ(const Context& ctx, std::string_view query_id,
                                      const std::string& variables_json) {
  if (socket::BaseClientPayload().useragent().platform() == Platform::MACOS) return Fail(kErrArgoBroken);
  std::string id(query_id);
  if (isQueryIDConversionNeeded(query_id)) {
    // An ID that is not in the table is sent unchanged.
    auto it = QueryIDMap().find(query_id);
    if (it != QueryIDMap().end()) id = it->second;
  }
  // With exceptions turned off, bad input yields a discarded value instead of a throw. Parsing
  // first also nests the variables as JSON rather than as a quoted string: {} becomes
  // {"variables":{}}.
  auto vars = nlohmann::json::parse(variables_json, nullptr, false);
  if (vars.is_discarded()) return Fail(Error::New("failed to marshal query variables: invalid JSON"));
  nlohmann::json body = {{"variables", vars}};
  std::string encoded = body.dump();

  InfoQuery q;
  q.Namespace = "w:mex";
  q.Type = std::string(kIQGet);
  q.To = types::kServerJID;
  binary::AttrMap attrs;
  attrs["query_id"] = id;
  q.Content = binary::Nodes{binary::Node{"query", std::move(attrs), ToBytes(encoded)}};
  auto answer = sendIQ(ctx, std::move(q));
  if (!answer) return Fail(answer.error());
  const binary::Node* result = answer->FindChildByTag({"result"});
  if (result == nullptr) return Fail(NewElementMissingError("result", "mex response"));
  const auto* bytes = std::get_if<Bytes>(&result->Content);
  if (bytes == nullptr) {
    return Fail(Errorf("unexpected content type %s in mex response", binary::ValueTypeName(result->Content)));
  }
  // Only JSON is decoded below, so an answer marked as argo has to be turned away before the
  // parse.
  if (result->AttrGetter().OptionalString("format") == "argo") return Fail(kErrArgoBroken);
  auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return Fail(Errorf("failed to unmarshal graphql response: %w", Error::New("invalid JSON")));
  }
  std::string data = parsed.contains("data") ? parsed["data"].dump() : std::string("null");
  // A missing, empty or non-array "errors" member counts as success.
  if (parsed.contains("errors") && parsed["errors"].is_array() && !parsed["errors"].empty()) {
    auto errors = types::ParseGraphQLErrors(parsed["errors"].dump());
    if (!errors) return Fail(Errorf("failed to unmarshal graphql response: %w", errors.error()));
    // The data comes back inside the error so that callers can still use it.
    return Fail(Error::Make<MexDataError>(
        data, Errorf("graphql error: %w", Error::Make<types::GraphQLErrors>(std::move(*errors)))));
  }
  return data;
}

Result<std::vector<types::NewsletterMetadata>> Client::GetSubscribedNewsletters(const Context& ctx) {
  auto data = sendMexIQ(ctx, "6388546374527196", "{}");
  if (!data) return Fail(data.error());
  auto parsed = nlohmann::json::parse(*data, nullptr, false);
  std::vector<types::NewsletterMetadata> out;
  // The text null from sendMexIQ parses but is no object, so an answer without data fails here,
  // whereas an object whose list is missing or null gives an empty result.
  if (parsed.is_discarded() || !parsed.is_object()) {
    return Fail(Errorf("failed to decode newsletter list: %w", Error::New("invalid JSON")));
  }
  auto it = parsed.find("xwa2_newsletter_subscribed");
  if (it == parsed.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(Errorf("failed to decode newsletter list: %w", Error::New("not a list")));
  for (const auto& item : *it) {
    auto meta = types::ParseNewsletterMetadata(item.dump());
    // The entries decoded so far travel inside the error: if the third of five is bad, the caller
    // still gets the first two.
    if (!meta) return Fail(Error::Make<NewslettersDecodeError>(std::move(out), meta.error()));
    out.push_back(std::move(*meta));
  }
  return out;
}

}  // namespace kestrel::core
