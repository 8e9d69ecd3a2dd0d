// Channel (newsletter) records: messages, their metadata and the channel metadata.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "protocol/core/types/proto_text.h"
#include "protocol/core/types/record_format.h"
#include "protocol/core/types/timestamp.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace kestrel::types {

struct NewsletterMessage {
  types::MessageServerID MessageServerID = 0;
  types::MessageID MessageID;
  std::string Type;
  types::Timestamp Timestamp;
  int ViewsCount = 0;
  int ForwardsCount = 0;
  std::map<std::string, int> ReactionCounts;
  std::shared_ptr<const WAWebProtobufsE2E::Message> Message;

  void EachField(FieldWriter& w) const;
  static constexpr std::string_view kTypeName = "types.NewsletterMessage";
};

struct NewsletterMessageMeta {
  Timestamp EditTS;
  Timestamp OriginalTS;

  void EachField(FieldWriter& w) const { w.Field("EditTS", EditTS).Field("OriginalTS", OriginalTS); }
  friend bool operator==(const NewsletterMessageMeta&, const NewsletterMessageMeta&) = default;
  static constexpr std::string_view kTypeName = "types.NewsletterMessageMeta";
};

struct NewsletterText {
  std::string Text;
  std::string ID;
  Timestamp UpdateTime;  // "update_time", Unix microseconds written as a JSON string

  void EachField(FieldWriter& w) const { w.Field("Text", Text).Field("ID", ID).Field("UpdateTime", UpdateTime); }
  friend bool operator==(const NewsletterText&, const NewsletterText&) = default;
  static constexpr std::string_view kTypeName = "types.NewsletterText";
};

struct ProfilePictureInfo {
  std::string URL;
  std::string ID;
  std::string Type;
  std::string DirectPath;
  std::string Hash;

  void EachField(FieldWriter& w) const {
    w.Field("URL", URL).Field("ID", ID).Field("Type", Type).Field("DirectPath", DirectPath).Field("Hash", Hash);
  }
  friend bool operator==(const ProfilePictureInfo&, const ProfilePictureInfo&) = default;
  static constexpr std::string_view kTypeName = "types.ProfilePictureInfo";
};

struct NewsletterReactionSettings {
  std::string Value;
  void EachField(FieldWriter& w) const { w.Field("Value", Value); }
  friend bool operator==(const NewsletterReactionSettings&, const NewsletterReactionSettings&) = default;
  static constexpr std::string_view kTypeName = "types.NewsletterReactionSettings";
};

struct NewsletterSettings {
  NewsletterReactionSettings ReactionCodes;
  void EachField(FieldWriter& w) const { w.Field("ReactionCodes", ReactionCodes); }
  friend bool operator==(const NewsletterSettings&, const NewsletterSettings&) = default;
  static constexpr std::string_view kTypeName = "types.NewsletterSettings";
};

struct NewsletterThreadMetadata {
  Timestamp CreationTime;  // "creation_time", Unix seconds written as a JSON string
  std::string InviteCode;
  NewsletterText Name;
  NewsletterText Description;
  int64_t SubscriberCount = 0;  // written as a JSON string
  std::string VerificationState;
  std::optional<ProfilePictureInfo> Picture;
  ProfilePictureInfo Preview;
  NewsletterSettings Settings;

  void EachField(FieldWriter& w) const;
  friend bool operator==(const NewsletterThreadMetadata&, const NewsletterThreadMetadata&) = default;
  static constexpr std::string_view kTypeName = "types.NewsletterThreadMetadata";
};

struct WrappedNewsletterState {
  std::string Type;
  void EachField(FieldWriter& w) const { w.Field("Type", Type); }
  friend bool operator==(const WrappedNewsletterState&, const WrappedNewsletterState&) = default;
  static constexpr std::string_view kTypeName = "types.WrappedNewsletterState";
};

struct NewsletterViewerMetadata {
  std::string Mute;
  std::string Role;
  void EachField(FieldWriter& w) const { w.Field("Mute", Mute).Field("Role", Role); }
  friend bool operator==(const NewsletterViewerMetadata&, const NewsletterViewerMetadata&) = default;
  static constexpr std::string_view kTypeName = "types.NewsletterViewerMetadata";
};

struct NewsletterMetadata {
  JID ID;
  WrappedNewsletterState State;
  NewsletterThreadMetadata ThreadMeta;
  std::optional<NewsletterViewerMetadata> ViewerMeta;

  void EachField(FieldWriter& w) const {
    w.Field("ID", ID).Field("State", State).Field("ThreadMeta", ThreadMeta).Field("ViewerMeta", ViewerMeta);
  }
  friend bool operator==(const NewsletterMetadata&, const NewsletterMetadata&) = default;
  static constexpr std::string_view kTypeName = "types.NewsletterMetadata";
};

// The JSON object form; state, verification, mute and role texts are kept in lower case.
Result<NewsletterMetadata> ParseNewsletterMetadata(std::string_view json);
std::string NewsletterMetadataToJSON(const NewsletterMetadata& m);

}  // namespace kestrel::types
