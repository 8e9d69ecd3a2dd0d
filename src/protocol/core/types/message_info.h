// Metadata of one message: who sent it, where, and how it was marked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/proto_text.h"
#include "protocol/core/types/record_format.h"
#include "protocol/core/types/timestamp.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kestrel::types {

using MessageID = std::string;
using MessageServerID = int64_t;

// "pn" (phone-number addressing) or "lid".
using AddressingMode = std::string;
inline constexpr std::string_view kAddressingModePN = "pn";
inline constexpr std::string_view kAddressingModeLID = "lid";

// The stanza's edit attribute as sent; empty when the message is no edit.
using EditAttribute = std::string;

struct BroadcastRecipient {
  JID LID;
  JID PN;

  void EachField(FieldWriter& w) const { w.Field("LID", LID).Field("PN", PN); }
  friend bool operator==(const BroadcastRecipient&, const BroadcastRecipient&) = default;
  static constexpr std::string_view kTypeName = "types.BroadcastRecipient";
};

struct MessageSource {
  JID Chat;
  JID Sender;
  bool IsFromMe = false;
  bool IsGroup = false;
  types::AddressingMode AddressingMode;
  JID SenderAlt;
  JID RecipientAlt;
  JID BroadcastListOwner;
  std::vector<BroadcastRecipient> BroadcastRecipients;

  // The chat when the sender is the chat, else "sender in chat".
  std::string SourceString() const;

  void EachField(FieldWriter& w) const;
  friend bool operator==(const MessageSource&, const MessageSource&) = default;
  static constexpr std::string_view kTypeName = "types.MessageSource";
};

struct MsgBotInfo {
  std::string EditType;  // "inner", "last", "full", ...
  MessageID EditTargetID;
  Timestamp EditSenderTimestampMS;
  std::string ClientThreadID;

  void EachField(FieldWriter& w) const;
  friend bool operator==(const MsgBotInfo&, const MsgBotInfo&) = default;
  static constexpr std::string_view kTypeName = "types.MsgBotInfo";
};

struct MsgMetaInfo {
  MessageID TargetID;
  JID TargetSender;
  JID TargetChat;
  std::optional<bool> DeprecatedLIDSession;
  MessageID ThreadMessageID;
  JID ThreadMessageSenderJID;

  void EachField(FieldWriter& w) const;
  friend bool operator==(const MsgMetaInfo&, const MsgMetaInfo&) = default;
  static constexpr std::string_view kTypeName = "types.MsgMetaInfo";
};

struct DeviceSentMeta {
  std::string DestinationJID;
  std::string Phash;

  void EachField(FieldWriter& w) const { w.Field("DestinationJID", DestinationJID).Field("Phash", Phash); }
  friend bool operator==(const DeviceSentMeta&, const DeviceSentMeta&) = default;
  static constexpr std::string_view kTypeName = "types.DeviceSentMeta";
};

// Business verified-name certificate of a sender. The certificate and its
// details are schema records held as their generic base.
struct VerifiedName {
  std::shared_ptr<const google::protobuf::Message> Certificate;
  std::shared_ptr<const google::protobuf::Message> Details;
  std::string VerifiedLevel;
  int64_t Version = 0;
  int64_t HostStorage = 0;
  int64_t ActualActors = 0;
  Timestamp PrivacyModeTS;

  void EachField(FieldWriter& w) const;
  static constexpr std::string_view kTypeName = "types.VerifiedName";
};

struct MessageInfo : MessageSource {
  MessageID ID;
  MessageServerID ServerID = 0;
  std::string Type;
  std::string PushName;
  types::Timestamp Timestamp;
  std::string Category;
  bool Multicast = false;
  std::string MediaType;
  EditAttribute Edit;
  types::MsgBotInfo MsgBotInfo;
  types::MsgMetaInfo MsgMetaInfo;
  std::string StanzaTag;
  std::optional<types::VerifiedName> VerifiedName;
  std::optional<types::DeviceSentMeta> DeviceSentMeta;

  void EachField(FieldWriter& w) const;
  static constexpr std::string_view kTypeName = "types.MessageInfo";
};

}  // namespace kestrel::types
