// Connection and account events.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/record_format.h"
#include "protocol/core/types/timestamp.h"

namespace kestrel::events {

using types::Duration;
using types::Timestamp;

struct Connected {
  void EachField(FieldWriter&) const {}
  static constexpr std::string_view kTypeName = "events.Connected";
};

struct Disconnected {
  void EachField(FieldWriter&) const {}
  static constexpr std::string_view kTypeName = "events.Disconnected";
};

struct KeepAliveTimeout {
  int ErrorCount = 0;
  Timestamp LastSuccess;
  void EachField(FieldWriter& w) const { w.Field("ErrorCount", ErrorCount).Field("LastSuccess", LastSuccess); }
  static constexpr std::string_view kTypeName = "events.KeepAliveTimeout";
};

struct KeepAliveRestored {
  void EachField(FieldWriter&) const {}
  static constexpr std::string_view kTypeName = "events.KeepAliveRestored";
};

struct StreamReplaced {
  std::string PermanentDisconnectDescription() const;
  void EachField(FieldWriter&) const {}
  static constexpr std::string_view kTypeName = "events.StreamReplaced";
};

struct StreamError {
  std::string Code;
  binary::Node Raw;
  void EachField(FieldWriter& w) const { w.Field("Code", Code).Field("Raw", Raw); }
  static constexpr std::string_view kTypeName = "events.StreamError";
};

struct ManualLoginReconnect {
  void EachField(FieldWriter&) const {}
  static constexpr std::string_view kTypeName = "events.ManualLoginReconnect";
};

// Reason code of a connect failure.
struct ConnectFailureReason {
  int Code = 0;

  // "%d: %s" with the code's text, or "%d: unknown error".
  std::string String() const;
  std::string NumberString() const { return std::to_string(Code); }
  // True for 401, 403 and 406.
  bool IsLoggedOut() const;

  friend bool operator==(const ConnectFailureReason&, const ConnectFailureReason&) = default;
  static constexpr std::string_view kTypeName = "events.ConnectFailureReason";
};
void FormatTo(std::string& out, const ConnectFailureReason& r, const FormatSpec& spec);

inline constexpr ConnectFailureReason kConnectFailureLoggedOut{401};
inline constexpr ConnectFailureReason kConnectFailureTempBanned{402};
inline constexpr ConnectFailureReason kConnectFailureMainDeviceGone{403};
inline constexpr ConnectFailureReason kConnectFailureClientOutdated{405};
inline constexpr ConnectFailureReason kConnectFailureUnknownLogout{406};
inline constexpr ConnectFailureReason kConnectFailureBadUserAgent{409};
inline constexpr ConnectFailureReason kConnectFailureCATExpired{413};
inline constexpr ConnectFailureReason kConnectFailureCATInvalid{414};
inline constexpr ConnectFailureReason kConnectFailureInternalServerError{500};
inline constexpr ConnectFailureReason kConnectFailureExperimental{501};
inline constexpr ConnectFailureReason kConnectFailureServiceUnavailable{503};

struct LoggedOut {
  bool OnConnect = false;
  ConnectFailureReason Reason;
  std::string PermanentDisconnectDescription() const;
  void EachField(FieldWriter& w) const { w.Field("OnConnect", OnConnect).Field("Reason", Reason); }
  static constexpr std::string_view kTypeName = "events.LoggedOut";
};

struct ConnectFailure {
  ConnectFailureReason Reason;
  std::string Message;
  binary::Node Raw;
  std::string PermanentDisconnectDescription() const;
  void EachField(FieldWriter& w) const { w.Field("Reason", Reason).Field("Message", Message).Field("Raw", Raw); }
  static constexpr std::string_view kTypeName = "events.ConnectFailure";
};

// Reason code of a temporary ban.
struct TempBanReason {
  int Code = 0;
  // "%d: %s" with the code's text, or the generic terms-of-service text.
  std::string String() const;
  friend bool operator==(const TempBanReason&, const TempBanReason&) = default;
  static constexpr std::string_view kTypeName = "events.TempBanReason";
};
void FormatTo(std::string& out, const TempBanReason& r, const FormatSpec& spec);

struct TemporaryBan {
  TempBanReason Code;
  Duration Expire{0};
  std::string String() const;
  std::string PermanentDisconnectDescription() const;
  void EachField(FieldWriter& w) const { w.Field("Code", Code).Field("Expire", Expire); }
  static constexpr std::string_view kTypeName = "events.TemporaryBan";
};

struct ClientOutdated {
  std::string PermanentDisconnectDescription() const;
  void EachField(FieldWriter&) const {}
  static constexpr std::string_view kTypeName = "events.ClientOutdated";
};

struct CATRefreshError {
  std::optional<kestrel::Error> Error;
  std::string PermanentDisconnectDescription() const;
  void EachField(FieldWriter& w) const { w.Field("Error", Error); }
  static constexpr std::string_view kTypeName = "events.CATRefreshError";
};

struct QRScannedWithoutMultidevice {
  void EachField(FieldWriter&) const {}
  static constexpr std::string_view kTypeName = "events.QRScannedWithoutMultidevice";
};

struct OfflineSyncPreview {
  int Total = 0;
  int AppDataChanges = 0;
  int Messages = 0;
  int Notifications = 0;
  int Receipts = 0;
  void EachField(FieldWriter& w) const {
    w.Field("Total", Total)
        .Field("AppDataChanges", AppDataChanges)
        .Field("Messages", Messages)
        .Field("Notifications", Notifications)
        .Field("Receipts", Receipts);
  }
  static constexpr std::string_view kTypeName = "events.OfflineSyncPreview";
};

struct OfflineSyncCompleted {
  int Count = 0;
  void EachField(FieldWriter& w) const { w.Field("Count", Count); }
  static constexpr std::string_view kTypeName = "events.OfflineSyncCompleted";
};

}  // namespace kestrel::events
