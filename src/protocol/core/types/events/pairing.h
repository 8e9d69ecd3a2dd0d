// Device pairing events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/proto_text.h"
#include "protocol/core/types/record_format.h"
#include "protocol/core/types/webauthn.h"

#include "waCompanionReg/WACompanionReg.pb.h"

namespace kestrel::events {

// Each code carries the device's ADV secret key, so the codes never print.
struct QR {
  std::vector<std::string> Codes;
  void EachField(FieldWriter& w) const { w.Field("Codes", Redacted{}); }
  static constexpr std::string_view kTypeName = "events.QR";
};

struct PairSuccess {
  types::JID ID;
  types::JID LID;
  std::string BusinessName;
  std::string Platform;
  std::shared_ptr<const WACompanionReg::ClientPairingProps> Props;

  void EachField(FieldWriter& w) const {
    w.Field("ID", ID)
        .Field("LID", LID)
        .Field("BusinessName", BusinessName)
        .Field("Platform", Platform)
        .Field("Props", types::ProtoText(Props));
  }
  static constexpr std::string_view kTypeName = "events.PairSuccess";
};

struct PairError {
  types::JID ID;
  types::JID LID;
  std::string BusinessName;
  std::string Platform;
  std::shared_ptr<const WACompanionReg::ClientPairingProps> Props;
  std::optional<kestrel::Error> Error;

  void EachField(FieldWriter& w) const {
    w.Field("ID", ID)
        .Field("LID", LID)
        .Field("BusinessName", BusinessName)
        .Field("Platform", Platform)
        .Field("Props", types::ProtoText(Props))
        .Field("Error", Error);
  }
  static constexpr std::string_view kTypeName = "events.PairError";
};

// The ADV secrets are key material and never print.
struct RotateADVSecret {
  std::string OldSecret;
  std::string NewSecret;
  void EachField(FieldWriter& w) const { w.Field("OldSecret", Redacted{}).Field("NewSecret", Redacted{}); }
  static constexpr std::string_view kTypeName = "events.RotateADVSecret";
};

struct PairPasskeyRequest {
  std::optional<types::WebAuthnPublicKey> PublicKey;
  void EachField(FieldWriter& w) const { w.Field("PublicKey", PublicKey); }
  static constexpr std::string_view kTypeName = "events.PairPasskeyRequest";
};

struct PairPasskeyConfirmation {
  std::string Code;
  bool SkipHandoffUX = false;
  void EachField(FieldWriter& w) const { w.Field("Code", Code).Field("SkipHandoffUX", SkipHandoffUX); }
  static constexpr std::string_view kTypeName = "events.PairPasskeyConfirmation";
};

struct PairPasskeyError {
  std::optional<kestrel::Error> Error;
  bool Continuation = false;
  void EachField(FieldWriter& w) const { w.Field("Error", Error).Field("Continuation", Continuation); }
  static constexpr std::string_view kTypeName = "events.PairPasskeyError";
};

}  // namespace kestrel::events
