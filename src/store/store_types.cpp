/*
 * Turns store records into text for printing and supplies the time point used for endless mutes.
 * Each FormatTo names its record, adds the fields one after another and finishes with Done. Secret
 * fields are passed as a Redacted marker in place of the value, so their contents never reach the
 * output. Fields are listed by hand, so a new one stays unprinted until it is added here.
 */
#include "store/store_types.h"

namespace kestrel::store {

// 9999-12-31 is far outside a nanosecond system clock's range; the largest
// time point stands for it.
TimePoint MutedForever() { return TimePoint::max(); }

void FormatTo(std::string& out, const AppStateSyncKey& v, const FormatSpec& spec) {
  FieldWriter(out, spec, AppStateSyncKey::kTypeName)
      .Field("Data", Redacted{})
      .Field("Fingerprint", v.Fingerprint)
      .Field("Timestamp", v.Timestamp)
      .Done();
}

void FormatTo(std::string& out, const MessageSecretInsert& v, const FormatSpec& spec) {
  FieldWriter(out, spec, MessageSecretInsert::kTypeName)
      .Field("Chat", v.Chat)
      .Field("Sender", v.Sender)
      .Field("ID", v.ID)
      .Field("Secret", Redacted{})
      .Done();
}

void FormatTo(std::string& out, const PrivacyToken& v, const FormatSpec& spec) {
  FieldWriter(out, spec, PrivacyToken::kTypeName)
      .Field("User", v.User)
      .Field("Token", Redacted{})
      .Field("Timestamp", v.Timestamp)
      .Field("SenderTimestamp", v.SenderTimestamp)
      .Done();
}

// The marker is written whether or not Plaintext holds a value, so the output does not show which
// is the case.
void FormatTo(std::string& out, const BufferedEvent& v, const FormatSpec& spec) {
  FieldWriter(out, spec, BufferedEvent::kTypeName)
      .Field("Plaintext", Redacted{})
      .Field("InsertTime", v.InsertTime)
      .Field("ServerTime", v.ServerTime)
      .Done();
}

void FormatTo(std::string& out, const ContactInfo& v, const FormatSpec& spec) {
  FieldWriter(out, spec, ContactInfo::kTypeName)
      .Field("Found", v.Found)
      .Field("FirstName", v.FirstName)
      .Field("FullName", v.FullName)
      .Field("PushName", v.PushName)
      .Field("BusinessName", v.BusinessName)
      .Field("RedactedPhone", v.RedactedPhone)
      .Done();
}

}  // namespace kestrel::store
