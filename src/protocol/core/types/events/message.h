// Message events: decrypted messages, receipts, history sync and related notices.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/types/jid.h"
#include "protocol/core/types/message_info.h"
#include "protocol/core/types/newsletter.h"
#include "protocol/core/types/proto_text.h"
#include "protocol/core/types/record_format.h"
#include "protocol/core/types/timestamp.h"

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kestrel::events {

using types::Timestamp;

struct Message {
  types::MessageInfo Info;
  // The unwrapped content. (A member cannot share the name of its class, hence the underscore.)
  std::shared_ptr<const WAWebProtobufsE2E::Message> Message_;
  bool IsEphemeral = false;
  bool IsViewOnce = false;
  bool IsViewOnceV2 = false;
  bool IsViewOnceV2Extension = false;
  bool IsDocumentWithCaption = false;
  bool IsLottieSticker = false;
  bool IsAudioSticker = false;
  bool IsGroupMentioned = false;
  bool IsBotInvoke = false;
  bool IsEdit = false;
  bool IsSpoiler = false;
  // The history-sync web message record; its schema belongs to history sync.
  std::shared_ptr<const google::protobuf::Message> SourceWebMsg;
  std::string UnavailableRequestID;
  int RetryCount = 0;
  std::optional<types::NewsletterMessageMeta> NewsletterMeta;
  std::shared_ptr<const WAWebProtobufsE2E::Message> RawMessage;

  // Peels the wrappers of RawMessage into Message_ and the flags; returns *this.
  events::Message& UnwrapRaw();

  void EachField(FieldWriter& w) const;
  static constexpr std::string_view kTypeName = "events.Message";
};

// A decoded consumer or Armadillo application message and its transport records,
// held as their generic schema base.
struct FBMessage {
  types::MessageInfo Info;
  std::shared_ptr<const google::protobuf::Message> Message;
  int RetryCount = 0;
  std::shared_ptr<const google::protobuf::Message> Transport;
  std::shared_ptr<const google::protobuf::Message> FBApplication;
  std::shared_ptr<const google::protobuf::Message> IGTransport;

  void EachField(FieldWriter& w) const {
    w.Field("Info", Info)
        .Field("Message", types::ProtoText(Message))
        .Field("RetryCount", RetryCount)
        .Field("Transport", types::ProtoText(Transport))
        .Field("FBApplication", types::ProtoText(FBApplication))
        .Field("IGTransport", types::ProtoText(IGTransport));
  }
  static constexpr std::string_view kTypeName = "events.FBMessage";
};

struct UndecryptableMessage {
  types::MessageInfo Info;
  bool IsUnavailable = false;
  std::string UnavailableType;  // for example "view_once"
  std::string DecryptFailMode;

  void EachField(FieldWriter& w) const {
    w.Field("Info", Info)
        .Field("IsUnavailable", IsUnavailable)
        .Field("UnavailableType", UnavailableType)
        .Field("DecryptFailMode", DecryptFailMode);
  }
  static constexpr std::string_view kTypeName = "events.UndecryptableMessage";
};

// A message that decrypted but is larger than any message record may be: it
// is not decoded, and the sender is not asked to send it again.
struct TooLargeMessage {
  types::MessageInfo Info;
  uint64_t Size = 0;  // bytes of the plaintext

  void EachField(FieldWriter& w) const { w.Field("Info", Info).Field("Size", Size); }
  static constexpr std::string_view kTypeName = "events.TooLargeMessage";
};

// Empty (delivered), "sender", "retry", "read", "read-self", "played", "inactive", "peer_msg", "hist_sync".
using ReceiptType = std::string;
inline constexpr std::string_view kReceiptTypeDelivered = "";
inline constexpr std::string_view kReceiptTypeSender = "sender";
inline constexpr std::string_view kReceiptTypeRetry = "retry";
inline constexpr std::string_view kReceiptTypeRead = "read";
inline constexpr std::string_view kReceiptTypeReadSelf = "read-self";
inline constexpr std::string_view kReceiptTypePlayed = "played";
inline constexpr std::string_view kReceiptTypeInactive = "inactive";
inline constexpr std::string_view kReceiptTypePeerMsg = "peer_msg";
inline constexpr std::string_view kReceiptTypeHistorySync = "hist_sync";

struct Receipt : types::MessageSource {
  std::vector<types::MessageID> MessageIDs;
  types::Timestamp Timestamp;
  ReceiptType Type;
  types::JID MessageSender;

  void EachField(FieldWriter& w) const {
    w.Field("MessageSource", static_cast<const types::MessageSource&>(*this))
        .Field("MessageIDs", MessageIDs)
        .Field("Timestamp", Timestamp)
        .Field("Type", Type)
        .Field("MessageSender", MessageSender);
  }
  static constexpr std::string_view kTypeName = "events.Receipt";
};

struct HistorySync {
  // The decoded history sync blob; its schema belongs to history sync.
  std::shared_ptr<const google::protobuf::Message> Data;
  std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> Notification;

  void EachField(FieldWriter& w) const {
    w.Field("Data", types::ProtoText(Data)).Field("Notification", types::ProtoText(Notification));
  }
  static constexpr std::string_view kTypeName = "events.HistorySync";
};

struct MediaRetryError {
  int Code = 0;
  void EachField(FieldWriter& w) const { w.Field("Code", Code); }
  friend bool operator==(const MediaRetryError&, const MediaRetryError&) = default;
  static constexpr std::string_view kTypeName = "events.MediaRetryError";
};

struct MediaRetry {
  Bytes Ciphertext;
  Bytes IV;
  std::optional<MediaRetryError> Error;
  types::Timestamp Timestamp;
  types::MessageID MessageID;
  types::JID ChatID;
  types::JID SenderID;
  bool FromMe = false;

  void EachField(FieldWriter& w) const {
    w.Field("Ciphertext", Ciphertext)
        .Field("IV", IV)
        .Field("Error", Error)
        .Field("Timestamp", Timestamp)
        .Field("MessageID", MessageID)
        .Field("ChatID", ChatID)
        .Field("SenderID", SenderID)
        .Field("FromMe", FromMe);
  }
  static constexpr std::string_view kTypeName = "events.MediaRetry";
};

struct IdentityChange {
  types::JID JID;
  types::Timestamp Timestamp;
  bool Implicit = false;
  void EachField(FieldWriter& w) const {
    w.Field("JID", JID).Field("Timestamp", Timestamp).Field("Implicit", Implicit);
  }
  static constexpr std::string_view kTypeName = "events.IdentityChange";
};

struct NewsletterLiveUpdate {
  types::JID JID;
  types::Timestamp Time;
  std::vector<types::NewsletterMessage> Messages;
  void EachField(FieldWriter& w) const { w.Field("JID", JID).Field("Time", Time).Field("Messages", Messages); }
  static constexpr std::string_view kTypeName = "events.NewsletterLiveUpdate";
};

}  // namespace kestrel::events
