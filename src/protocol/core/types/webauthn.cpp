#include "protocol/core/types/webauthn.h"

#include "base/encoding.h"
#include "protocol/core/types/json_util.h"

namespace kestrel::types {

using jsonutil::json;

Result<WebAuthnPublicKey> ParseWebAuthnPublicKey(std::string_view text) {
  try {
    auto j = jsonutil::Parse(text);
    if (!j) return Fail(j.error());
    if (!j->is_object()) return Fail(Error::New("passkey request must be a JSON object"));
    WebAuthnPublicKey k;
    auto challenge = Base64RawUrlDecode(jsonutil::Str(*j, "challenge"));
    if (!challenge) return Fail(Errorf("failed to decode passkey challenge: %w", challenge.error()));
    k.Challenge = std::move(*challenge);
    auto timeout = jsonutil::IntOrString(*j, "timeout");
    if (!timeout) return Fail(timeout.error());
    k.Timeout = *timeout;
    k.RelyingPartID = jsonutil::Str(*j, "rpId");
    if (auto it = j->find("allowCredentials"); it != j->end() && it->is_array()) {
      for (const auto& c : *it) {
        AllowedCredential cred;
        auto id = Base64RawUrlDecode(jsonutil::Str(c, "id"));
        if (!id) return Fail(Errorf("failed to decode passkey credential id: %w", id.error()));
        cred.ID = std::move(*id);
        cred.Type = jsonutil::Str(c, "type");
        if (auto t = c.find("transports"); c.is_object() && t != c.end() && t->is_array()) {
          for (const auto& tr : *t) {
            if (tr.is_string()) cred.Transports.push_back(tr.get<std::string>());
          }
        }
        k.AllowCredentials.push_back(std::move(cred));
      }
    }
    k.UserVerification = jsonutil::Str(*j, "userVerification");
    if (auto it = j->find("extensions"); it != j->end() && !it->is_null()) {
      k.Extensions = it->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return k;
  } catch (const std::exception& e) {
    return Fail(Errorf("failed to parse passkey request: %s", e.what()));
  }
}

std::string WebAuthnPublicKeyToJSON(const WebAuthnPublicKey& k) {
  json creds = json::array();
  for (const auto& c : k.AllowCredentials) {
    creds.push_back({{"id", Base64RawUrlEncode(c.ID)}, {"type", c.Type}, {"transports", c.Transports}});
  }
  json j = {{"challenge", Base64RawUrlEncode(k.Challenge)},
            {"timeout", k.Timeout},
            {"rpId", k.RelyingPartID},
            {"allowCredentials", std::move(creds)},
            {"userVerification", k.UserVerification}};
  if (!k.Extensions.empty()) {
    json ext = json::parse(k.Extensions, nullptr, false);
    j["extensions"] = ext.is_discarded() ? json(nullptr) : ext;
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kestrel::types
