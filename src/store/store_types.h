// Value records exchanged with the stores.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/format.h"
#include "protocol/core/types/jid.h"

namespace kestrel::store {

using TimePoint = std::chrono::system_clock::time_point;
using AppStateHash = std::array<uint8_t, 128>;

// Carries no id of its own; the store methods take that separately.
struct AppStateSyncKey {
  Bytes Data;
  Bytes Fingerprint;
  // A plain integer, unlike the TimePoint fields of the other records, so the two cannot be mixed
  // without a conversion.
  int64_t Timestamp = 0;
  static constexpr std::string_view kTypeName = "store.AppStateSyncKey";
};

struct AppStateMutationMAC {
  Bytes IndexMAC;
  Bytes ValueMAC;
};

struct ContactEntry {
  types::JID JID;
  std::string FirstName;
  std::string FullName;
};

struct RedactedPhoneEntry {
  types::JID JID;
  std::string RedactedPhone;
};

// The defaulted comparisons go member by member, LID first and then PN, so sorting groups the
// mappings by LID. Reordering the members would change that order.
struct LIDMapping {
  types::JID LID;
  types::JID PN;
  friend bool operator==(const LIDMapping&, const LIDMapping&) = default;
  friend auto operator<=>(const LIDMapping&, const LIDMapping&) = default;
};

struct MessageSecretInsert {
  types::JID Chat;
  types::JID Sender;
  std::string ID;
  Bytes Secret;
  static constexpr std::string_view kTypeName = "store.MessageSecretInsert";
};

struct PrivacyToken {
  types::JID User;
  Bytes Token;
  TimePoint Timestamp{};
  TimePoint SenderTimestamp{};  // the zero time when unknown
  static constexpr std::string_view kTypeName = "store.PrivacyToken";
};

struct BufferedEvent {
  // No value and empty bytes differ: the first means that no plaintext is held, the second that it
  // has zero length.
  std::optional<Bytes> Plaintext;
  TimePoint InsertTime{};
  TimePoint ServerTime{};
  static constexpr std::string_view kTypeName = "store.BufferedEvent";
};

struct ContactInfo {
  // Stays false in a default-constructed record, which lets a lookup without a row return one as
  // it is.
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
  std::string RedactedPhone;
  friend bool operator==(const ContactInfo&, const ContactInfo&) = default;
  // The printed name starts with "types." although the struct lives in the store namespace.
  static constexpr std::string_view kTypeName = "types.ContactInfo";
};

struct LocalChatSettings {
  bool Found = false;
  // The default is the clock's epoch, long past, so an untouched record compares as not muted.
  TimePoint MutedUntil{};
  bool Pinned = false;
  bool Archived = false;
};

// The instant that marks a chat as muted forever (9999-12-31 23:59:59.999999999 UTC
// elsewhere; TimePoint cannot reach that year, so its largest value stands for it).
TimePoint MutedForever();

// Secrets print as "[redacted]".
void FormatTo(std::string& out, const AppStateSyncKey& v, const FormatSpec& spec);
void FormatTo(std::string& out, const MessageSecretInsert& v, const FormatSpec& spec);
void FormatTo(std::string& out, const PrivacyToken& v, const FormatSpec& spec);
void FormatTo(std::string& out, const BufferedEvent& v, const FormatSpec& spec);
// This record has no field that is replaced when printed, so names appear in full.
void FormatTo(std::string& out, const ContactInfo& v, const FormatSpec& spec);

}  // namespace kestrel::store
