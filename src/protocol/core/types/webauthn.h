// Passkey request sent by the phone during pairing (a WebAuthn request object).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/types/record_format.h"

namespace kestrel::types {

struct AllowedCredential {
  Bytes ID;  // "id", unpadded URL-safe base64
  std::string Type;
  std::vector<std::string> Transports;

  void EachField(FieldWriter& w) const { w.Field("ID", ID).Field("Type", Type).Field("Transports", Transports); }
  friend bool operator==(const AllowedCredential&, const AllowedCredential&) = default;
  static constexpr std::string_view kTypeName = "types.AllowedCredential";
};

struct WebAuthnPublicKey {
  Bytes Challenge;  // "challenge", unpadded URL-safe base64
  int64_t Timeout = 0;
  std::string RelyingPartID;
  std::vector<AllowedCredential> AllowCredentials;
  std::string UserVerification;
  std::string Extensions;  // the free-form "extensions" object as JSON text

  void EachField(FieldWriter& w) const {
    w.Field("Challenge", Challenge)
        .Field("Timeout", Timeout)
        .Field("RelyingPartID", RelyingPartID)
        .Field("AllowCredentials", AllowCredentials)
        .Field("UserVerification", UserVerification)
        .Field("Extensions", Extensions);
  }
  friend bool operator==(const WebAuthnPublicKey&, const WebAuthnPublicKey&) = default;
  static constexpr std::string_view kTypeName = "types.WebAuthnPublicKey";
};

Result<WebAuthnPublicKey> ParseWebAuthnPublicKey(std::string_view json);
std::string WebAuthnPublicKeyToJSON(const WebAuthnPublicKey& k);

}  // namespace kestrel::types
