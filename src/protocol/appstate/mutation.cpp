#include "protocol/appstate/mutation.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "protocol/core/types/proto_text.h"

namespace kestrel::appstate {

bool HashState::Empty() const {
  return Version == 0 && std::all_of(Hash.begin(), Hash.end(), [](uint8_t b) { return b == 0; });
}

std::string_view OperationName(Operation op) { return op == Operation::kSet ? "SET" : "REMOVE"; }

Result<std::vector<std::string>> ParseIndexJSON(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return Fail(Error::New("index is not a JSON array"));
  std::vector<std::string> out;
  out.reserve(json.size());
  for (const auto& item : json) {
    if (!item.is_string()) return Fail(Error::New("index element is not a text"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

void FormatTo(std::string& out, const Mutation& m, const FormatSpec& spec) {
  FieldWriter w(out, spec, "appstate.Mutation");
  w.Field("KeyID", m.KeyID)
      .Field("Operation", std::string(OperationName(m.Op)))
      .Field("Action", types::ProtoText(m.Action))
      .Field("Version", m.Version)
      .Field("Index", m.Index)
      .Field("IndexMAC", m.IndexMAC)
      .Field("ValueMAC", m.ValueMAC)
      .Field("PatchVersion", m.PatchVersion);
  w.Done();
}

}  // namespace kestrel::appstate
