// Newsletter and account notifications that arrive as JSON (mex notifications).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "protocol/core/types/newsletter.h"
#include "protocol/core/types/record_format.h"
#include "protocol/core/types/timestamp.h"

namespace kestrel::events {

// Not part of the JSON: filled from the notification node.
struct MexNotificationData {
  types::Timestamp Timestamp;
  std::string OpName;
  void EachField(FieldWriter& w) const { w.Field("Timestamp", Timestamp).Field("OpName", OpName); }
  static constexpr std::string_view kTypeName = "events.MexNotificationData";
};

struct NewsletterJoin : types::NewsletterMetadata {
  MexNotificationData Mex;
  void EachField(FieldWriter& w) const {
    w.Field("Mex", Mex).Field("NewsletterMetadata", static_cast<const types::NewsletterMetadata&>(*this));
  }
  static constexpr std::string_view kTypeName = "events.NewsletterJoin";
};

struct NewsletterLeave {
  MexNotificationData Mex;
  types::JID ID;     // "id"
  std::string Role;  // "role"
  void EachField(FieldWriter& w) const { w.Field("Mex", Mex).Field("ID", ID).Field("Role", Role); }
  static constexpr std::string_view kTypeName = "events.NewsletterLeave";
};

struct NewsletterMuteChange {
  MexNotificationData Mex;
  types::JID ID;     // "id"
  std::string Mute;  // "mute"
  void EachField(FieldWriter& w) const { w.Field("Mex", Mex).Field("ID", ID).Field("Mute", Mute); }
  static constexpr std::string_view kTypeName = "events.NewsletterMuteChange";
};

struct NewsletterMilestone {
  MexNotificationData Mex;
  types::JID ID;                               // "newsletter_id"
  types::MessageServerID MessageServerID = 0;  // "message_server_id", a JSON string
  std::string Type;                            // "type"
  int64_t Value = 0;                           // "value"
  std::string ReactionCode;                    // "reaction_code"
  void EachField(FieldWriter& w) const {
    w.Field("Mex", Mex)
        .Field("ID", ID)
        .Field("MessageServerID", MessageServerID)
        .Field("Type", Type)
        .Field("Value", Value)
        .Field("ReactionCode", ReactionCode);
  }
  static constexpr std::string_view kTypeName = "events.NewsletterMilestone";
};

struct NotifyAccountReachoutTimelock {
  MexNotificationData Mex;
  std::string EnforcementType;           // "enforcement_type", left out when empty
  bool IsActive = false;                 // "is_active", left out when false
  types::Timestamp TimeEnforcementEnds;  // "time_enforcement_ends", Unix seconds as a JSON string
  void EachField(FieldWriter& w) const {
    w.Field("Mex", Mex)
        .Field("EnforcementType", EnforcementType)
        .Field("IsActive", IsActive)
        .Field("TimeEnforcementEnds", TimeEnforcementEnds);
  }
  static constexpr std::string_view kTypeName = "events.NotifyAccountReachoutTimelock";
};

// JSON bodies of the notifications (the object under "data" and its wrapper key).
Result<NewsletterJoin> ParseNewsletterJoin(std::string_view json, MexNotificationData mex);
Result<NewsletterLeave> ParseNewsletterLeave(std::string_view json, MexNotificationData mex);
Result<NewsletterMuteChange> ParseNewsletterMuteChange(std::string_view json, MexNotificationData mex);
Result<NewsletterMilestone> ParseNewsletterMilestone(std::string_view json, MexNotificationData mex);
Result<NotifyAccountReachoutTimelock> ParseNotifyAccountReachoutTimelock(std::string_view json,
                                                                         MexNotificationData mex);
std::string NotifyAccountReachoutTimelockToJSON(const NotifyAccountReachoutTimelock& e);

}  // namespace kestrel::events
